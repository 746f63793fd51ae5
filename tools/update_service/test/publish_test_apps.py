#!/usr/bin/python3
"""Publishes the applications of the update service's tests
(update_service_unittest.cc) into a running service's state directory, anew
on every run: versions 1.0 and 2.0 of three applications, 2.0 with a
zucchini patch from 1.0 for the first and a puffin patch for the second;
every version of the third also compressed by xz.

  publish_test_apps.py STATE --make-patch EXE --wine WINE
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                ".."))
import update_service  # noqa: E402

APPS = {
    "{5B1C7A30-2E4D-4F8A-9C61-0E2D3A4B5C01}": "zucchini",
    "{5B1C7A30-2E4D-4F8A-9C61-0E2D3A4B5C02}": "puffin",
    "{5B1C7A30-2E4D-4F8A-9C61-0E2D3A4B5C03}": "xz",
}


def _write_version(directory, version):
    os.makedirs(os.path.join(directory, "bin"))
    with open(os.path.join(directory, "bin", "app.txt"), "w") as out:
        out.write("application %s\n" % version)
    # Text that deflates, so that the puffin patch has streams to re-encode;
    # 2.0 changes one line.
    with open(os.path.join(directory, "bin", "notes.txt"), "w") as out:
        for i in range(400):
            word = "row" if version == "2.0" and i == 7 else "line"
            out.write("%s %d of the notes\n" % (word, i))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("state")
    parser.add_argument("--make-patch", required=True)
    parser.add_argument("--wine", required=True)
    args = parser.parse_args()
    state = update_service.State(os.path.abspath(args.state))
    work = tempfile.mkdtemp()
    try:
        for app_id, kind in APPS.items():
            published = state.app_dir(app_id)
            if published:
                shutil.rmtree(published)
            for version in ("1.0", "2.0"):
                files = os.path.join(work, app_id, version)
                _write_version(files, version)
                patches = [] if kind == "xz" else [kind]
                update_service.publish(state.dir, app_id, version, files,
                                       patch_kinds=patches,
                                       make_patch=args.make_patch,
                                       wine=args.wine,
                                       compressed=kind == "xz")
    finally:
        shutil.rmtree(work)
    print("\n".join(update_service.status(state.dir)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
