#!/usr/bin/env python3
"""Writes the CycloneDX (JSON, 1.5) software bill of materials of what ships.

usage: sbom.py BUILD_DIR VERSION OUT

It describes:
- the firmware: both images, both firmware files and the sample volume, with
  their SHA-256 hashes, each image depending on the source files it is built
  from (read from the compiler's dependency files, so headers count too),
  each with its SHA-256 hash;
- the compiler and linker that built them (clang, lld-link), with the
  versions Debian's package database reports;
- the tools (boardsim, mkfv, pe2te, debugtwin) and the libraries each links,
  by the Debian packages that hold them, at the versions dpkg reports.

The same build gives the same bytes: no time but SOURCE_DATE_EPOCH's (left
out when it is not set), the serial number derived from the content, every
list sorted.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
import uuid

build, version, out = sys.argv[1:4]
build = os.path.realpath(build)

IMAGES = {
    "BoardConfigDxe.efi": "BoardConfigDxe",
    "BoardConfigPei.te": "BoardConfigPeiPe32",
}
FIRMWARE_FILES = {"BoardConfigDxe.ffs": "BoardConfigDxe.efi", "BoardConfigPei.ffs": "BoardConfigPei.te"}
VOLUME = "BoardConfig.fv"
TOOLS = {"boardsim": "boardsim", "mkfv": "tools/mkfv/mkfv", "pe2te": "tools/pe2te/pe2te",
         "debugtwin": "tools/debugtwin/debugtwin"}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def hashes(path):
    return [{"alg": "SHA-256", "content": sha256(path)}]


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def packages_of(paths):
    """{path: (Debian package, version, architecture)} for the paths a
    package holds (as installed, or by the path without the /usr of a merged
    /usr), asking dpkg once."""
    names = {}
    for path in paths:
        real = os.path.realpath(path)
        names[path] = [path, real, re.sub(r"^/usr", "", real)]
    asked = sorted({n for candidates in names.values() for n in candidates})
    found = subprocess.run(["dpkg-query", "-S", *asked], capture_output=True, text=True).stdout
    owner = {}
    for line in found.splitlines():
        package, _, file = line.partition(": ")
        if "," not in package:
            owner[file.strip()] = package.strip()
    wanted = sorted(set(owner.values()))
    versions = {}
    if wanted:
        listing = run("dpkg-query", "-W", "-f=${binary:Package} ${Package} ${Version} ${Architecture}\n", *wanted)
        for line in listing.splitlines():
            full, name, ver, arch = line.split(" ")
            versions[full] = versions[name] = (name, ver, arch)
    result = {}
    for path, candidates in names.items():
        for candidate in candidates:
            if candidate in owner and owner[candidate] in versions:
                result[path] = versions[owner[candidate]]
                break
    return result


def deb(name, ver, arch):
    purl = f"pkg:deb/debian/{name}@{urllib.parse.quote(ver, safe='.-_~')}?arch={arch}"
    return {
        "type": "library" if name.startswith("lib") else "application",
        "bom-ref": purl,
        "name": name,
        "version": ver,
        "purl": purl,
    }


def sources_of(objects_dir):
    """The sources and headers the image's objects were compiled from."""
    files = set()
    for entry in sorted(os.listdir(objects_dir)):
        if not entry.endswith(".obj.d"):
            continue
        text = open(os.path.join(objects_dir, entry)).read().replace("\\\n", " ")
        for word in text.split(":", 1)[1].split():
            if word.startswith("src/"):
                files.add(word[len("src/"):])
    return sorted(files)


source_dir = os.path.realpath(os.path.join(build, "src"))
components, dependencies, source_refs = [], [], {}
for image, target in IMAGES.items():
    refs = []
    for rel in sources_of(os.path.join(build, "image", target)):
        ref = f"source:{rel}"
        refs.append(ref)
        source_refs[ref] = {"type": "file", "bom-ref": ref, "name": rel,
                            "hashes": hashes(os.path.join(source_dir, rel))}
    components.append({"type": "firmware", "bom-ref": f"firmware:{image}", "name": image, "version": version,
                       "hashes": hashes(os.path.join(build, image))})
    dependencies.append({"ref": f"firmware:{image}", "dependsOn": refs})
for ffs, image in FIRMWARE_FILES.items():
    components.append({"type": "firmware", "bom-ref": f"firmware:{ffs}", "name": ffs, "version": version,
                       "hashes": hashes(os.path.join(build, ffs))})
    dependencies.append({"ref": f"firmware:{ffs}", "dependsOn": [f"firmware:{image}"]})
components.append({"type": "firmware", "bom-ref": f"firmware:{VOLUME}", "name": VOLUME, "version": version,
                   "hashes": hashes(os.path.join(build, VOLUME))})
dependencies.append({"ref": f"firmware:{VOLUME}", "dependsOn": sorted(f"firmware:{f}" for f in FIRMWARE_FILES)})
components.extend(source_refs[ref] for ref in sorted(source_refs))

# The tools and the libraries they link, by their Debian packages.
linked = {}
for tool, rel in TOOLS.items():
    linked[tool] = []
    for line in run("ldd", os.path.join(build, rel)).splitlines():
        match = re.match(r"\s*\S+ => (/\S+) \(", line) or re.match(r"\s*(/\S+) \(", line)
        if match:
            linked[tool].append(match.group(1))
compilers = {program: run("sh", "-c", f"command -v {program}").strip() for program in ("clang++", "lld-link")}
owners = packages_of([p for paths in linked.values() for p in paths] +
                     [os.path.realpath(p) for p in compilers.values()])
libraries = {}
for tool in TOOLS:
    needed = []
    for path in linked[tool]:
        if path in owners:
            component = deb(*owners[path])
            libraries[component["bom-ref"]] = component
            needed.append(component["bom-ref"])
    components.append({"type": "application", "bom-ref": f"tool:{tool}", "name": tool, "version": version})
    dependencies.append({"ref": f"tool:{tool}", "dependsOn": sorted(set(needed))})
components.extend(libraries[ref] for ref in sorted(libraries))

# The compiler and linker of the images.
tools = []
for program, path in compilers.items():
    found = owners.get(os.path.realpath(path))
    if found:
        component = deb(*found)
        component["type"] = "application"
        said = run(path, "--version").splitlines()[0].strip()
        component["description"] = f"{program}, which built the images: {said}"
        tools.append(component)
tools.sort(key=lambda c: c["bom-ref"])

bom = {
    "bomFormat": "CycloneDX",
    "specVersion": "1.5",
    "version": 1,
    "metadata": {
        "tools": {"components": tools},
        "component": {"type": "firmware", "bom-ref": "board-firmware", "name": "board-firmware", "version": version},
    },
    "components": components,
    "dependencies": sorted(dependencies, key=lambda d: d["ref"]),
}
if os.environ.get("SOURCE_DATE_EPOCH"):
    import datetime
    when = datetime.datetime.fromtimestamp(int(os.environ["SOURCE_DATE_EPOCH"]), datetime.timezone.utc)
    bom["metadata"]["timestamp"] = when.strftime("%Y-%m-%dT%H:%M:%SZ")
body = json.dumps(bom, indent=2, sort_keys=True)
bom["serialNumber"] = "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, hashlib.sha256(body.encode()).hexdigest()))
with open(out, "w") as f:
    f.write(json.dumps(bom, indent=2, sort_keys=True) + "\n")
print(f"sbom: {out}: {len(components)} components, {len(tools)} build tools")
