#!/usr/bin/python3
"""Makes the packages of the application-installer tests.

  make_installer_packages.py OUT_DIR TEST_INSTALLER_EXE MAKE_CRX3

OUT_DIR gets:
- installer_test_app.exe: a copy of the test installer;
- exe_app.crx3: the test installer as "installer.exe" with "payload.txt";
- msi_app.msi and msi_app.crx3 (holding it as "app.msi"): an MSI made by
  wixl whose Registry table writes the installed version "3.0" as "pv" of
  the Clients key of MSI_APP_ID (HKCU, 32-bit package).
"""

import os
import shutil
import subprocess
import sys
import tempfile

MSI_APP_ID = "{0d6e2b1c-0000-4000-8000-0000000007a1}"
MSI_PRODUCT_CODE = "{6F0C2A39-5C2E-4B5B-9E8B-7A1D0C3E4F51}"

WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{product}" Name="Installer Test App" Language="1033"
           Version="3.0.0.0" Manufacturer="Brackenfold Tests"
           UpgradeCode="{{0D6E2B1C-0000-4000-8000-0000000007A2}}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>
    <Media Id="1" Cabinet="app.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="INSTALLDIR" Name="InstallerTestApp">
          <Component Id="Version" Guid="{{0D6E2B1C-0000-4000-8000-0000000007A3}}">
            <RegistryValue Root="HKCU"
                Key="Software\\Brackenfold\\Update\\Clients\\{app}"
                Name="pv" Type="string" Value="3.0" KeyPath="yes"/>
            <RemoveFolder Id="RemoveInstallDir" On="uninstall"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1">
      <ComponentRef Id="Version"/>
    </Feature>
  </Product>
</Wix>
"""


def main():
    out, test_installer, make_crx3 = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    shutil.copyfile(test_installer, os.path.join(out, "installer_test_app.exe"))
    with tempfile.TemporaryDirectory() as work:
        payload = os.path.join(work, "payload.txt")
        with open(payload, "w") as f:
            f.write("payload")
        subprocess.run(
            [sys.executable, make_crx3, "--package",
             os.path.join(out, "exe_app.crx3"),
             "installer.exe=" + test_installer, "payload.txt=" + payload],
            check=True)
        wxs = os.path.join(work, "app.wxs")
        with open(wxs, "w") as f:
            f.write(WXS.format(product=MSI_PRODUCT_CODE, app=MSI_APP_ID))
        msi = os.path.join(out, "msi_app.msi")
        subprocess.run(["wixl", "-o", msi, wxs], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(
            [sys.executable, make_crx3, "--package",
             os.path.join(out, "msi_app.crx3"), "app.msi=" + msi],
            check=True)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
