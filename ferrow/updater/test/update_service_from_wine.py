"""The local update service's command line (tools/update_service), for tests
under Wine: an interpreter that Wine starts on the host does not know its own
path, which the service needs to start its server process.

  update_service_from_wine.py ARGS...   as update_service.py ARGS...
"""

import os
import sys

sys.executable = os.path.realpath("/proc/self/exe")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "tools", "update_service"))
import update_service  # noqa: E402

if __name__ == "__main__":
    sys.exit(update_service.main())
