#!/usr/bin/env python3
"""make_shadow_includes.py against copies of the installed CUTLASS headers: all its edits apply
to the real headers, and a header that lacks the text of any one edit fails the run, names the
header and the edit, and leaves nothing written.

    make_shadow_includes_test.py CUTLASS_INCLUDE_DIR
"""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_shadow_includes.py")


def load_script():
    spec = importlib.util.spec_from_file_location("make_shadow_includes", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(source, output):
    return subprocess.run([sys.executable, SCRIPT, source, output], capture_output=True, text=True)


def main(cutlass_include):
    patches = load_script().PATCHES
    checks, failures = 0, []
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "include")
        for header in patches:
            os.makedirs(os.path.dirname(os.path.join(source, header)), exist_ok=True)
            shutil.copy(os.path.join(cutlass_include, header), os.path.join(source, header))

        checks += 1
        result = run(source, os.path.join(tmp, "shadow"))
        if result.returncode != 0:
            failures.append("the installed headers: " + result.stderr.strip())

        for header, edits in patches.items():
            path = os.path.join(source, header)
            with open(path, encoding="utf-8") as f:
                original = f.read()
            for edit in edits:
                checks += 1
                with open(path, "w", encoding="utf-8") as f:
                    f.write(re.sub(edit.anchor, "/* gone */", original))
                out = os.path.join(tmp, "broken")
                result = run(source, out)
                if result.returncode == 0 or header not in result.stderr or edit.what not in result.stderr:
                    failures.append(f"{header} without the text of '{edit.what}': exit {result.returncode}, "
                                    f"{result.stderr.strip()!r}")
                if os.path.exists(out):
                    failures.append(f"{header} without the text of '{edit.what}': wrote {out}")
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)

    for failure in failures:
        print("FAIL: " + failure)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
