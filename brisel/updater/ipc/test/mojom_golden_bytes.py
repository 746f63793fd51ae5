#!/usr/bin/env python3
"""Writes the payloads of the updater's mojom messages, built with Python's
struct module from the wire layouts alone, and the trace hashes of their
methods from hashlib, as a C++ table the interface tests compare the
bindings' output with.

Usage: mojom_golden_bytes.py OUTPUT.inc
"""
import hashlib
import struct
import sys


class Payload:
    """Objects laid out one after another, each padded to 8 bytes."""

    def __init__(self):
        self.data = bytearray()

    def alloc(self, size):
        offset = len(self.data)
        self.data += b"\0" * ((size + 7) // 8 * 8)
        return offset

    def put(self, fmt, offset, *values):
        struct.pack_into("<" + fmt, self.data, offset, *values)

    def struct(self, size, version):
        offset = self.alloc(size)
        self.put("II", offset, size, version)
        return offset

    def pointer(self, field, target):
        self.put("Q", field, target - field)

    def string(self, field, text):
        if text is None:
            return
        raw = text.encode("utf-8")
        array = self.alloc(8 + len(raw))
        self.put("II", array, 8 + len(raw), len(raw))
        self.data[array + 8:array + 8 + len(raw)] = raw
        self.pointer(field, array)

    def path(self, field, path):
        if path is None:
            return
        units = path.encode("utf-16-le")
        record = self.struct(16, 0)
        array = self.alloc(8 + len(units))
        self.put("II", array, 8 + len(units), len(units) // 2)
        self.data[array + 8:array + 8 + len(units)] = units
        self.pointer(record + 8, array)
        self.pointer(field, record)


def registration(p, field, r):
    s = p.struct(144, 4)
    p.pointer(field, s)
    p.string(s + 8, r["app_id"])
    p.string(s + 16, r["brand_code"])
    p.path(s + 24, r["brand_path"])
    p.string(s + 32, r["ap"])
    p.string(s + 40, r["version"])
    p.path(s + 48, r["ecp"])
    p.path(s + 56, r.get("ap_path"))
    p.string(s + 64, r.get("ap_key"))
    p.path(s + 72, r.get("pv_path"))
    p.string(s + 80, r.get("pv_key"))
    p.string(s + 88, r.get("install_id"))
    p.string(s + 96, r.get("lang"))
    bits = 0
    for bit, name, offset in ((1, "dla", 108), (2, "dlrc", 112),
                              (4, "install_date", 116)):
        if r.get(name) is not None:
            bits |= bit
            p.put("i", s + offset, r[name])
    p.put("B", s + 104, bits)
    p.string(s + 120, r.get("cohort"))
    p.string(s + 128, r.get("cohort_name"))
    p.string(s + 136, r.get("cohort_hint"))


def app_state(p, field, a):
    s = p.struct(96, 2)
    p.pointer(field, s)
    p.string(s + 8, a["app_id"])
    p.string(s + 16, a["version"])
    p.string(s + 24, a["ap"])
    p.string(s + 32, a["brand_code"])
    p.path(s + 40, a["brand_path"])
    p.path(s + 48, a["ecp"])
    p.path(s + 56, a.get("ap_path"))
    p.string(s + 64, a.get("ap_key"))
    p.path(s + 72, a.get("pv_path"))
    p.string(s + 80, a.get("pv_key"))
    p.string(s + 88, a.get("cohort"))


# The records of the C++ test, field for field.
FULL_REGISTRATION = dict(
    app_id="{A1}", brand_code="BRND", brand_path="C:\\b\\brand", ap="ap-x",
    version="1.2.3.4", ecp="C:\\App\\app.exe", ap_path="C:\\ap",
    ap_key="apk", pv_path="C:\\pv", pv_key="pvk", install_id="iid",
    lang="de", dla=-1, dlrc=5000, cohort="1:a", cohort_name="Stable",
    cohort_hint="hint")
INSTALL_DATE_ONLY = dict(
    app_id="{B2}", brand_code="", brand_path="", ap="", version="9",
    ecp="", install_date=6123)


def payload_register_full():
    p = Payload()
    s = p.struct(16, 0)
    registration(p, s + 8, FULL_REGISTRATION)
    return p.data


def payload_register_install_date_only():
    p = Payload()
    s = p.struct(16, 0)
    registration(p, s + 8, INSTALL_DATE_ONLY)
    return p.data


def payload_fetch_policies_on_demand():
    p = Payload()
    s = p.struct(16, 4)
    p.put("i", s + 8, 1)
    return p.data


def payload_update():
    p = Payload()
    s = p.struct(48, 3)
    p.string(s + 8, "{A1}")
    p.string(s + 16, "idx")
    p.put("ii", s + 24, 2, 1)
    p.put("B", s + 32, 1)
    p.string(s + 40, "fr")
    return p.data


def payload_update_no_language():
    p = Payload()
    s = p.struct(48, 3)
    p.string(s + 8, "{A1}")
    p.string(s + 16, "")
    p.put("ii", s + 24, 1, 0)
    return p.data


def payload_install():
    p = Payload()
    s = p.struct(48, 3)
    registration(p, s + 8, INSTALL_DATE_ONLY)
    p.string(s + 16, "{\"k\":1}")
    p.string(s + 24, "verboselogging")
    p.put("i", s + 32, 2)
    p.string(s + 40, "en-GB")
    return p.data


def payload_cancel_installs():
    p = Payload()
    s = p.struct(16, 0)
    p.string(s + 8, "{A1}")
    return p.data


def payload_run_installer_empty_path():
    p = Payload()
    s = p.struct(56, 3)
    p.string(s + 8, "{A1}")
    p.path(s + 16, "")
    p.string(s + 24, "/silent")
    p.string(s + 32, "data")
    p.string(s + 40, "")
    return p.data


def payload_check_for_update():
    p = Payload()
    s = p.struct(32, 3)
    p.string(s + 8, "{A1}")
    p.put("ii", s + 16, 2, 1)
    p.string(s + 24, "ja")
    return p.data


def payload_on_state_change_new_record():
    p = Payload()
    s = p.struct(16, 0)
    u = p.struct(80, 0)
    p.pointer(s + 8, u)
    p.string(u + 8, "")
    p.put("ib", u + 16, 0, -1)
    p.string(u + 24, "")
    p.put("qq", u + 32, -1, -1)
    p.put("iii", u + 48, 0, 0, 0)
    p.string(u + 64, "")
    p.string(u + 72, "")
    return p.data


def payload_on_state_change_full():
    p = Payload()
    s = p.struct(16, 0)
    u = p.struct(80, 0)
    p.pointer(s + 8, u)
    p.string(u + 8, "{A1}")
    p.put("ib", u + 16, 5, 42)
    p.string(u + 24, "2.0")
    p.put("qq", u + 32, 1000, 4000)
    p.put("iii", u + 48, 7, -2147024891, 12)
    p.string(u + 64, "Installer said: ok")
    p.string(u + 72, "setup.exe --x")
    return p.data


def payload_on_complete(result):
    p = Payload()
    s = p.struct(16, 0)
    p.put("i", s + 8, result)
    return p.data


def payload_app_states_empty():
    p = Payload()
    s = p.struct(16, 0)
    array = p.alloc(8)
    p.put("II", array, 8, 0)
    p.pointer(s + 8, array)
    return p.data


def payload_app_states_two():
    p = Payload()
    s = p.struct(16, 0)
    array = p.alloc(8 + 16)
    p.put("II", array, 24, 2)
    p.pointer(s + 8, array)
    app_state(p, array + 8, dict(app_id="{A1}", version="1.0", ap="",
                                 brand_code="B", brand_path="C:\\br",
                                 ecp="C:\\e", cohort="1:x"))
    app_state(p, array + 16, dict(app_id="{C3}", version="2.0", ap="beta",
                                  brand_code="", brand_path="", ecp="",
                                  ap_path="C:\\ap", ap_key="k",
                                  pv_path="C:\\pv", pv_key="pv"))
    return p.data


def payload_updater_state(versions):
    p = Payload()
    s = p.struct(16, 0)
    u = p.struct(40, 0)
    p.pointer(s + 8, u)
    p.string(u + 8, "3.1.0")
    array = p.alloc(8 + 8 * len(versions))
    p.put("II", array, 8 + 8 * len(versions), len(versions))
    for i, version in enumerate(versions):
        p.string(array + 8 + 8 * i, version)
    p.pointer(u + 16, array)
    for field, count in ((u + 24, 13300000000000000), (u + 32, -5)):
        t = p.struct(16, 0)
        p.put("q", t + 8, count)
        p.pointer(field, t)
    return p.data


def payload_text(text):
    p = Payload()
    s = p.struct(16, 0)
    p.string(s + 8, text)
    return p.data


CASES = [
    ("RegisterAppFull", payload_register_full()),
    ("RegisterAppInstallDateOnly", payload_register_install_date_only()),
    ("FetchPoliciesOnDemand", payload_fetch_policies_on_demand()),
    ("Update", payload_update()),
    ("UpdateNoLanguage", payload_update_no_language()),
    ("Install", payload_install()),
    ("CancelInstalls", payload_cancel_installs()),
    ("RunInstallerEmptyPath", payload_run_installer_empty_path()),
    ("CheckForUpdate", payload_check_for_update()),
    ("OnStateChangeNewRecord", payload_on_state_change_new_record()),
    ("OnStateChangeFull", payload_on_state_change_full()),
    ("OnCompleteNegative", payload_on_complete(-1)),
    ("AppStatesEmpty", payload_app_states_empty()),
    ("AppStatesTwo", payload_app_states_two()),
    ("UpdaterStateNoVersions", payload_updater_state([])),
    ("UpdaterStateTwoVersions", payload_updater_state(["3.0.0", "3.1.0"])),
    ("VersionText", payload_text("3.1.0")),
]

TRACED = [
    ("UpdateService", ["GetVersion", "FetchPolicies", "RegisterApp",
                       "GetAppStates", "RunPeriodicTasks", "UpdateAll",
                       "Update", "Install", "CancelInstalls", "RunInstaller",
                       "CheckForUpdate", "GetUpdaterState",
                       "GetPoliciesJson"]),
    ("StateChangeObserver", ["OnStateChange", "OnComplete"]),
    ("UpdateServiceInternal", ["Run", "Hello"]),
]


def main():
    out = ["// Written by mojom_golden_bytes.py; do not edit."]
    for name, data in CASES:
        out.append("constexpr uint8_t kGolden%s[] = {" % name)
        for i in range(0, len(data), 16):
            out.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16])
                       + ",")
        out.append("};")
    out.append("struct GoldenHash { const char* name; uint32_t hash; };")
    out.append("constexpr GoldenHash kGoldenHashes[] = {")
    for interface, methods in TRACED:
        for method in methods:
            name = "updater::mojom::%s::%s" % (interface, method)
            digest = hashlib.sha256(name.encode()).digest()
            out.append("    {\"%s\", 0x%08x}," %
                       (name, struct.unpack(">I", digest[:4])[0]))
    out.append("};")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
