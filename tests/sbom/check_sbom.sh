#!/usr/bin/env bash
# The SBOM the build writes (build/board-firmware.cdx.json): valid CycloneDX
# by CycloneDX's own library, the same bytes when written again, the shipped
# files' hashes those of the files, the project's version, and the compiler
# and linker, the sources and the tools' libraries in it.
#   check_sbom.sh SOURCE_DIR BUILD_DIR VERSION WORK_DIR
set -u
source_dir=$1 build_dir=$2 version=$3 work=$4
here=$(dirname "$0")
fail() { echo "FAIL: $*"; exit 1; }
sbom=$build_dir/board-firmware.cdx.json
[ -f "$sbom" ] || fail "no $sbom"
[ -d "$here/node_modules/@cyclonedx/cyclonedx-library" ] || fail "no CycloneDX library: run scripts/setup.sh"

out=$(node "$here/validate_sbom.mjs" "$sbom") || fail "$out"

# Written again: the same bytes.
mkdir -p "$work"
SOURCE_DATE_EPOCH=$(python3 -c 'import json,sys,datetime; t=json.load(open(sys.argv[1]))["metadata"].get("timestamp"); print(int(datetime.datetime.strptime(t,"%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc).timestamp()) if t else "")' "$sbom") \
  python3 "$source_dir/scripts/sbom.py" "$build_dir" "$version" "$work/again.cdx.json" >/dev/null ||
  fail "sbom.py failed"
cmp -s "$sbom" "$work/again.cdx.json" || fail "the SBOM written again differs: $(diff "$sbom" "$work/again.cdx.json" | head -5)"

python3 - "$sbom" "$build_dir" "$version" <<'PY' || exit 1
import hashlib, json, sys
sbom, build, version = sys.argv[1:4]
bom = json.load(open(sbom))
def fail(why):
    print("FAIL:", why); sys.exit(1)
by_name = {c["name"]: c for c in bom["components"]}
for name in ("BoardConfigDxe.efi", "BoardConfigPei.te", "BoardConfigDxe.ffs", "BoardConfigPei.ffs", "BoardConfig.fv"):
    c = by_name.get(name) or fail(f"{name} is not in the SBOM")
    want = hashlib.sha256(open(f"{build}/{name}", "rb").read()).hexdigest()
    if c["hashes"] != [{"alg": "SHA-256", "content": want}]:
        fail(f"{name}: hash {c['hashes']} is not the file's {want}")
    if c["version"] != version:
        fail(f"{name}: version {c['version']}, not {version}")
files = [c for c in bom["components"] if c["type"] == "file"]
for source in ("dxe/core/ImageEntry.cpp", "pei/PeiEntry.cpp", "include/uefi/Base.h"):
    if source not in {c["name"] for c in files}:
        fail(f"the source {source} is not in the SBOM")
tools = {c["name"] for c in bom["metadata"]["tools"]["components"]}
if not any(t.startswith("clang") for t in tools) or not any(t.startswith("lld") for t in tools):
    fail(f"the compiler and linker are not among the tools: {tools}")
if "libunicorn2" not in by_name:
    fail("boardsim's emulator library (libunicorn2) is not in the SBOM")
print(f"the SBOM validates, is written again the same, and holds {len(files)} sources and "
      f"{len(bom['components']) - len(files)} other components")
PY
