#!/usr/bin/env bash
# The version resources of the release binaries: fails unless each binary
# given says the release's version (the binary FileVersion and the
# FileVersion string in four parts, the ProductVersion string with the
# commit), a program VFT_APP and a DLL VFT_DLL, and its own file name as
# OriginalFilename.
#   scripts/check-version.sh VERSION PRODUCT_VERSION BINARY...
set -euo pipefail
if [ "$#" -lt 3 ]; then
  echo "usage: $0 VERSION PRODUCT_VERSION BINARY..." >&2
  exit 2
fi
exec python3 - "$@" <<'EOF'
import os, struct, sys

version, product_version, binaries = sys.argv[1], sys.argv[2], sys.argv[3:]
four = version + ".0"
want_fixed = tuple(int(p) for p in four.split("."))
VFT_APP, VFT_DLL = 1, 2


def string_value(data, start, key):
    """The value of a String entry of the StringFileInfo: its UTF-16 key,
    NUL, padding to 32 bits, the UTF-16 value up to its NUL."""
    needle = (key + "\0").encode("utf-16-le")
    at = data.find(needle, start)
    if at < 0:
        return None
    at += len(needle)
    at += (-at) % 4  # the padding after the key (the resource is 32-bit aligned)
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


status = 0
for path in binaries:
    name = os.path.basename(path)
    data = open(path, "rb").read()
    start = data.find("VS_VERSION_INFO".encode("utf-16-le"))
    fixed = data.find(struct.pack("<I", 0xFEEF04BD), start) if start >= 0 else -1
    if fixed < 0:
        print(f"check-version: {name}: no version resource", file=sys.stderr)
        status = 1
        continue
    (_, _, file_ms, file_ls, product_ms, product_ls, _, _, _, file_type, _, _, _) = struct.unpack_from(
        "<13I", data, fixed)
    got = {
        "file version": (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
        "product version": (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF),
        "file type": file_type,
        "FileVersion": string_value(data, fixed, "FileVersion"),
        "ProductVersion": string_value(data, fixed, "ProductVersion"),
        "OriginalFilename": string_value(data, fixed, "OriginalFilename"),
    }
    want = {
        "file version": want_fixed,
        "product version": want_fixed,
        "file type": VFT_APP if name.lower().endswith(".exe") else VFT_DLL,
        "FileVersion": four,
        "ProductVersion": product_version,
        "OriginalFilename": name,
    }
    wrong = [f"{k} {got[k]!r}, want {want[k]!r}" for k in want if got[k] != want[k]]
    if wrong:
        print(f"check-version: {name}: " + "; ".join(wrong), file=sys.stderr)
        status = 1
    else:
        kind = "VFT_APP" if file_type == VFT_APP else "VFT_DLL"
        print(f"check-version: {name}: {four}, {product_version}, {kind}, {name}")
sys.exit(status)
EOF
