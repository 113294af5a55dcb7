#!/usr/bin/env python3
"""scripts/check-folder-includes fails on every include the layers forbid,
however it is spelt (quotes, angle brackets, a path relative to the file, a
header of any suffix, a macro, a line carried on by a backslash, a folder
reached through a link), and passes the ones they allow, including those the
preprocessor never sees (in a comment, a raw string, `#if 0`).

    check-folder-includes-test.py <the script>

Each case is one source file (a few lines at most) in a small tree of two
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
    # Headers and sources of every suffix are read.
    ("upper/base/Case.h", '#include "upper/top/High.hpp"', [], True),
    ("upper/base/Case.hh", '#include "upper/top/High.hpp"', [], True),
    ("upper/base/Case.cc", "#include <upper/top/High.hpp>", [], True),
    ("upper/base/Case.inl", '#include "upper/top/High.hpp"', [], True),
    ("upper/top/Case.h", '#include "upper/base/Base.hpp"', [], False),
    # Other spellings of the directive.
    ("upper/base/Case.cpp", '#  include "upper/top/High.hpp"', [], True),
    ("upper/base/Case.cpp", '%:include "upper/top/High.hpp"', [], True),
    ("upper/base/Case.cpp", "#include_next <upper/top/High.hpp>", [], True),
    ("upper/base/Case.cpp", '/* the top */ #include "upper/top/High.hpp"', [], True),
    # Through a macro: followed to its definition, or refused when it cannot be.
    ("upper/base/Case.cpp", '#define HIGH "upper/top/High.hpp"\n#include HIGH', [], True),
    ("upper/base/Case.cpp", "#define HIGH <upper/top/High.hpp>\n#include HIGH", [], True),
    ("upper/base/Case.cpp", "#include HEADER_FROM_THE_BUILD", [], True),
    ("upper/top/Case.cpp", '#define BASE "upper/base/Base.hpp"\n#include BASE', [], False),
    # Carried on by a backslash, in the name or in the directive itself.
    ("upper/base/Case.cpp", '#include \\\n    "upper/top/High.hpp"', [], True),
    ("upper/base/Case.cpp", '#inc\\\nlude "upper/top/High.hpp"', [], True),
    # Behind a condition other than `#if 0`, and in an `#if 0`'s other branch.
    ("upper/base/Case.cpp", '#ifdef SOMETHING\n#include "upper/top/High.hpp"\n#endif', [], True),
    ("upper/base/Case.cpp", '#if 0\n#else\n#include "upper/top/High.hpp"\n#endif', [], True),
    # What the preprocessor never sees is no include.
    ("upper/base/Case.cpp", '// #include "upper/top/High.hpp"', [], False),
    ("upper/base/Case.cpp", '/*\n#include "upper/top/High.hpp"\n*/', [], False),
    ("upper/base/Case.cpp", '// carried on \\\n#include "upper/top/High.hpp"', [], False),
    ("upper/base/Case.cpp", '#if 0\n#include "upper/top/High.hpp"\n#endif', [], False),
    ("upper/base/Case.cpp", 'const char* text = R"(\n#include "upper/top/High.hpp"\n)";', [], False),
]

# Cases with a link under src/: the including file, its lines, the link and
# what it points at (relative to the link's folder), and whether the check
# must fail. A link gives a folder a second name the layers do not know.
LINKED = [
    # upper/base reaching upper/top through a folder of its own name.
    ("upper/base/Case.cpp", '#include "upper/base/alias/High.hpp"', "upper/base/alias", "../top", True),
    # A folder of upper/side that is really a folder outside src/.
    ("upper/side/outside/Case.cpp", '#include "upper/top/High.hpp"', "upper/side/outside", "../../../elsewhere",
     True),
]


def fails(script, including, line, pairs, link=None):
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        (root / "elsewhere").mkdir()
        if link:
            name, target = link
            (root / "src" / name).parent.mkdir(parents=True, exist_ok=True)
            (root / "src" / name).symlink_to(target, target_is_directory=True)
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
        print(("not caught: " if expected else "failed wrongly: ") + f"{including}: {line!r}{listed}")
    linked = [case for case in LINKED if fails(script, case[0], case[1], [], case[2:4]) != case[4]]
    for including, line, name, target, expected in linked:
        print(("not caught: " if expected else "failed wrongly: ") + f"{including}: {line!r} ({name} -> {target})")
    return 1 if wrong or linked else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
