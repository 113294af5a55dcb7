#!/usr/bin/env python3
"""scripts/check-folder-includes fails on every include the layers forbid,
however it is spelt (quotes, angle brackets, a path relative to the file), and
passes the ones they allow.

    check-folder-includes-test.py <the script>

Each case is one source file with one include line in a small tree of two
modules, `lower` below `upper`, where `upper` has the folders `base`, `top`
and `side`, and only `upper/top -> upper/base` is listed.
"""
import pathlib
import subprocess
import sys
import tempfile

MODULES = """\
set(NIMBRA_MODULE_BELOW_lower "")
set(NIMBRA_MODULE_BELOW_upper lower)
"""
HEADERS = ("lower/a/Low.hpp", "upper/Top.hpp", "upper/base/Base.hpp", "upper/top/High.hpp", "upper/side/Side.hpp")

# The including file, its include line, the extra pairs listed, and whether
# the check must fail on it.
CASES = [
    # Allowed: a listed pair, the same folder, a module below, outside headers.
    ("upper/top/Case.cpp", '#include "upper/base/Base.hpp"', [], False),
    ("upper/top/Case.cpp", "#include <upper/base/Base.hpp>", [], False),
    ("upper/base/Case.cpp", '#include "upper/base/Base.hpp"', [], False),
    ("upper/top/Case.cpp", '#include "lower/a/Low.hpp"', [], False),
    ("upper/Case.cpp", '#include "upper/Top.hpp"', [], False),
    ("upper/base/Case.cpp", "#include <vector>", [], False),
    ("upper/base/Case.cpp", "#include <QtCore/QObject>", [], False),
    # A pair nobody listed, in quotes and in angle brackets.
    ("upper/base/Case.cpp", '#include "upper/top/High.hpp"', [], True),
    ("upper/base/Case.cpp", "#include <upper/top/High.hpp>", [], True),
    ("upper/top/Case.cpp", "#include <upper/side/Side.hpp>", [], True),
    ("upper/top/Case.cpp", '#include "upper/Top.hpp"', [], True),
    # A module above, in quotes and in angle brackets.
    ("lower/a/Case.cpp", '#include "upper/base/Base.hpp"', [], True),
    ("lower/a/Case.cpp", "#include <upper/base/Base.hpp>", [], True),
    # Relative to the including file: inside the module, across modules
    # (even downwards, as the module include directories are passed by),
    # and to a listed pair.
    ("upper/base/Case.cpp", '#include "../top/High.hpp"', [], True),
    ("upper/top/Case.cpp", '#include "../base/Base.hpp"', [], True),
    ("upper/Case.cpp", '#include "../lower/a/Low.hpp"', [], True),
    ("lower/a/Case.cpp", '#include "../../upper/base/Base.hpp"', [], True),
    ("upper/top/Case.cpp", '#include "upper/../upper/base/Base.hpp"', [], True),
    # A file beside the includer, named without its folder.
    ("upper/base/Case.cpp", '#include "Base.hpp"', [], True),
    # A listed pair that closes a loop fails the list, whatever includes it.
    ("upper/top/Case.cpp", '#include "upper/base/Base.hpp"', ["upper/base -> upper/top"], True),
]


def fails(script, including, line, pairs):
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        (root / "cmake").mkdir()
        (root / "cmake" / "NimbraModules.cmake").write_text(MODULES, encoding="utf-8")
        (root / "scripts").mkdir()
        listed = ["upper/top -> upper/base"] + pairs
        (root / "scripts" / "folder-includes").write_text("# pairs\n" + "\n".join(listed) + "\n", encoding="utf-8")
        for header in HEADERS:
            (root / "src" / header).parent.mkdir(parents=True, exist_ok=True)
            (root / "src" / header).write_text("#pragma once\n", encoding="utf-8")
        case = root / "src" / including
        case.parent.mkdir(parents=True, exist_ok=True)
        case.write_text(line + "\n", encoding="utf-8")
        result = subprocess.run([sys.executable, script, str(root)], capture_output=True, text=True)
        if result.returncode not in (0, 1):
            raise SystemExit(f"the check broke on {including}: {line}\n{result.stderr}")
        return result.returncode == 1


def main(argv):
    script = argv[1]
    wrong = [case for case in CASES if fails(script, *case[:3]) != case[3]]
    for including, line, pairs, expected in wrong:
        listed = f" (listing {', '.join(pairs)})" if pairs else ""
        print(("not caught: " if expected else "failed wrongly: ") + f"{including}: {line}{listed}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
