#!/usr/bin/python3
"""The steps of packaging/package.sh that a shell does badly.

  package_steps.py files UPGRADE_CODE "CLIENT FILES" "TOOLS FILES"
      prints the installer's file list (a wixl fragment): one component per
      file, in the component groups ClientFiles and ToolsFiles, each with a
      GUID derived from the upgrade code and the file name (stable across
      versions).
  package_steps.py codes UPGRADE_CODE VERSION PRODUCT_VERSION
      prints the product code and the package code, derived from the version
      and the product version (which carries the commit), never drawn.
  package_steps.py tables MSI WORK_DIR FILE_VERSION "FILES" PACKAGE_CODE BUILD_DIR
      adds to the MSI what wixl does not write: the tools' feature
      condition, a same-version Upgrade row, the secure custom properties
      (every key of the build's settings table among them), the file
      versions, the client feature not removable, the package's own actions
      in their places; the summary information's times and package code
      fixed.
  package_steps.py zip ZIP FOLDER TOP
      writes FOLDER/TOP into ZIP: entries sorted, every time
      SOURCE_DATE_EPOCH, fixed permissions.
"""

import os
import struct
import subprocess
import sys
import time
import uuid
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import settings_table  # noqa: E402  (beside this file)

# The properties beside the Velmora.ini keys, which every public property
# joins in SecureCustomProperties.
UPGRADE_CODE = "6a1d5c2e-3f7b-4b8e-9c41-2d0e8f5a7b13"
REGISTRY_PROPERTIES = ["INSTALLDIR", "SERVERADDRESS", "SERVERKEYSHA256"]
UPGRADE_PROPERTIES = ["WIX_DOWNGRADE_DETECTED", "WIX_UPGRADE_DETECTED"]
# Upgrade table attributes.
MIGRATE_FEATURES, VERSION_MAX_INCLUSIVE = 1, 512
# A feature attribute.
UI_DISALLOW_ABSENT = 16
# Where the package's own actions run: after AppSearch (50) and before
# LaunchConditions (100); after CostFinalize (1000), which fixes the
# folder; after InstallFiles (4000).
OWN_ACTIONS = [
    ("InstallUISequence", "KeepInstallDir", 51),
    ("InstallUISequence", "CheckStationValues", 52),
    ("InstallExecuteSequence", "KeepInstallDir", 51),
    ("InstallExecuteSequence", "CheckStationValues", 52),
    ("InstallExecuteSequence", "SetInstallLocation", 1001),
    ("InstallExecuteSequence", "PlanStationValues", 1002),
    ("InstallExecuteSequence", "WriteStationValues", 4100),
]
# Summary information properties and their types.
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64


def derived(upgrade_code, text):
    return str(uuid.uuid5(uuid.UUID(upgrade_code), text)).upper()


def files(upgrade_code, client, tools):
    print('<?xml version="1.0" encoding="utf-8"?>')
    print("<!-- Written by packaging/package.sh from the build's list of shipped files. -->")
    print('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">\n  <Fragment>')
    for group, names in (("ClientFiles", client.split()), ("ToolsFiles", tools.split())):
        print(f'    <ComponentGroup Id="{group}" Directory="INSTALLDIR">')
        for name in names:
            guid = derived(upgrade_code, "component:" + name)
            print(f'      <Component Id="c_{name}" Guid="{guid}">')
            print(f'        <File Id="{name}" Name="{name}" Source="{name}" KeyPath="yes" />')
            print("      </Component>")
        print("    </ComponentGroup>")
    print("  </Fragment>\n</Wix>")


def codes(upgrade_code, version, product_version):
    print("{" + derived(upgrade_code, "product:" + product_version) + "}",
          "{" + derived(upgrade_code, "package:" + version + ":" + product_version) + "}")


def sql(msi, *queries):
    for query in queries:
        subprocess.run(["msibuild", msi, "-q", query], check=True)


def idt(path, columns, types, table, keys, rows):
    with open(path, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\t".join(columns) + "\n" + "\t".join(types) + "\n" + table + "\t" + "\t".join(keys) + "\n")
        for row in rows:
            f.write("\t".join(row) + "\n")


def export(msi, table):
    text = subprocess.run(["msiinfo", "export", msi, table], check=True, capture_output=True,
                          text=True).stdout
    return [line.rstrip("\r").split("\t") for line in text.splitlines()[3:]]


def tables(msi, work, file_version, names, package_code, build):
    os.makedirs(work, exist_ok=True)
    properties = [key.upper() for key, _ in settings_table.settings(build)]

    # The tools, installed for a release that this one replaces
    # (KEEP_TOOLS, from the installer's own check): kept by an upgrade,
    # whatever the platform's feature migration does.
    idt(os.path.join(work, "Condition.idt"), ["Feature_", "Level", "Condition"], ["s38", "i2", "S255"],
        "Condition", ["Feature_", "Level"], [["Tools", "1", "KEEP_TOOLS AND NOT Installed"]])
    subprocess.run(["msibuild", msi, "-i", os.path.join(work, "Condition.idt")], check=True)
    queries = []

    # A rebuild of the same version replaces the installed one (its product
    # code differs: another commit); an older one is still refused.
    # (Attributes is part of the table's key: the row is replaced.)
    upgrade = [row for row in export(msi, "Upgrade") if row[6] == "WIX_UPGRADE_DETECTED"]
    if len(upgrade) != 1:
        sys.exit(f"package_steps: {msi}: expected one WIX_UPGRADE_DETECTED row, found {upgrade}")
    code, _, version_max = upgrade[0][:3]
    queries.append(f"DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'")
    queries.append("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) "
                   f"VALUES ('{code}', '{version_max}', {MIGRATE_FEATURES | VERSION_MAX_INCLUSIVE}, "
                   "'WIX_UPGRADE_DETECTED')")
    secure = ";".join(sorted(REGISTRY_PROPERTIES + properties + UPGRADE_PROPERTIES))
    queries.append(f"UPDATE `Property` SET `Value` = '{secure}' WHERE `Property` = 'SecureCustomProperties'")
    for name in names.split():
        queries.append(f"UPDATE `File` SET `Version` = '{file_version}.0', `Language` = '1033' "
                       f"WHERE `File` = '{name}'")
    queries.append(f"UPDATE `Feature` SET `Attributes` = {UI_DISALLOW_ABSENT} WHERE `Feature` = 'Client'")
    # The package's own actions where they belong (wixl places an action
    # after one of its own at the end of the sequence): the folder kept and
    # the values checked before anything is decided; the install location,
    # for the list of installed programs, before the product is registered;
    # the values written in the script, once the folder has its files.
    for table, action, number in OWN_ACTIONS:
        queries.append(f"UPDATE `{table}` SET `Sequence` = {number} WHERE `Action` = '{action}'")
    sql(msi, *queries)
    fix_summary(msi, package_code)


def fix_summary(msi, package_code):
    """The summary information's times (SOURCE_DATE_EPOCH) and revision
    number (the package code), which msitools take from the clock and draw.
    The stream keeps its size: the values are rewritten in place."""
    import olefile  # python3-olefile

    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    filetime = (epoch + 11644473600) * 10**7
    with olefile.OleFileIO(msi, write_mode=True) as ole:
        stream = "\x05SummaryInformation"
        data = bytearray(ole.openstream(stream).read())
        section = struct.unpack_from("<I", data, 44)[0]
        count = struct.unpack_from("<I", data, section + 4)[0]
        for index in range(count):
            pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * index)
            at = section + offset
            kind = struct.unpack_from("<I", data, at)[0]
            if pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and kind == VT_FILETIME:
                struct.pack_into("<Q", data, at + 4, filetime)
            elif pid == PID_REVNUMBER and kind == VT_LPSTR:
                size = struct.unpack_from("<I", data, at + 4)[0]
                text = package_code.encode("ascii") + b"\0"
                if len(text) != size:
                    sys.exit(f"package_steps: {msi}: revision number of {size} bytes")
                data[at + 8:at + 8 + size] = text
        ole.write_stream(stream, bytes(data))


def write_zip(path, folder, top):
    stamp = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")))[:6]
    entries = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(folder, top)):
        dirnames.sort()
        relative = os.path.relpath(dirpath, folder)
        entries.append((relative + "/", None))
        entries.extend((os.path.join(relative, f), os.path.join(dirpath, f)) for f in filenames)
    if os.path.exists(path):
        os.remove(path)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, source in sorted(entries):
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 3  # Unix: the permissions below are read
            if source is None:
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
            else:
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(source, "rb") as f:
                    archive.writestr(info, f.read(), compresslevel=9)


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "files":
        files(*args)
    elif command == "codes":
        codes(*args)
    elif command == "tables":
        tables(*args)
    elif command == "zip":
        write_zip(*args)
    else:
        sys.exit(f"package_steps: unknown step {command}")


if __name__ == "__main__":
    main()
