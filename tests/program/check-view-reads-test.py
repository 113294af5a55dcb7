#!/usr/bin/env python3
"""scripts/check-view-reads flags every way a view can follow signals by hand
and passes the reads a view makes through the models' members.

    check-view-reads-test.py <the script>
"""
import pathlib
import subprocess
import sys
import tempfile

# One line each: what a view might write, and whether the check must flag it.
CASES = [
    ("auto s = areas.navigation->navigationWillChange().subscribe(refresh);", True),
    ("auto s = model->objectWillChange().subscribe(refresh);", True),
    ("MergedSubscription merged({&a, &b}, refresh);", True),
    ("auto s = workspace->objectWillChange().subscribe(refresh);", True),
    ("auto s = assistant->assistantWorkspace()->objectWillChange().subscribe(refresh);", True),
    ("auto s = workspace->drafts()->objectWillChange().subscribe(refresh);", True),
    ("auto s = workspace->ownerWillChange().signalOf(owner).subscribe(refresh);", True),
    ("auto s = workspace->statusWillChange().subscribe(refresh);", True),
    ("auto s = workspace->admissionWillChange().subscribe(refresh);", True),
    ("const KeyedWillChange<AssistantOwner>& signals = workspace->ownerWillChange();", True),
    # Reads through the members, and mentions in comments, are no offence.
    ("shown.draft = workspace->drafts()->question(owner);", False),
    ("shown.turns = workspace->history(owner);", False),
    ("// workspace->ownerWillChange() announces one owner's changes", False),
    ("/* model->objectWillChange() */ reads_.run();", False),
]


def flagged(script, line):
    with tempfile.TemporaryDirectory() as directory:
        (pathlib.Path(directory) / "View.cpp").write_text(line + "\n", encoding="utf-8")
        # An empty model: the line's view alone is checked.
        (pathlib.Path(directory) / "appcore").mkdir()
        result = subprocess.run([sys.executable, script, "--models", str(pathlib.Path(directory) / "appcore"), directory],
                                capture_output=True, text=True)
        return result.returncode == 1 and "View.cpp:1:" in result.stdout


def main(argv):
    script = argv[1]
    wrong = [(line, expected) for line, expected in CASES if flagged(script, line) != expected]
    for line, expected in wrong:
        print(("not flagged: " if expected else "flagged wrongly: ") + line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
