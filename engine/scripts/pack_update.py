"""Fills the update folder that the engine's updater reads by default.

usage: pack_update.py zip <source folder> <top-level name> <archive>
       pack_update.py version <folder> <archive>...

"zip" packs the Python files of a package folder under the given top-level
name, each with a compiled file that is checked against its source by hash
(the engine never writes compiled files, and unpacking does not keep file
times, so time-checked ones would be recompiled at every start). A source
folder that holds several top-level entries is packed whole with name ".".

"version" writes version.json for the archives: a version number (the
newest modification time of the archive's sources, so a changed package
always counts as newer), the archive name, its link relative to the folder
and its SHA-256.
"""
import hashlib
import json
import os
import py_compile
import sys
import tempfile
import zipfile

PACKAGES = {"quorvex3.zip": "quorvex3", "youtube-dl3.zip": "youtube-dl3"}


def python_files(source):
    for folder, dirs, files in os.walk(source):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(folder, name)


def pack(source, top, archive):
    newest = 0
    tag = sys.implementation.cache_tag
    partial = archive + ".part"
    with tempfile.TemporaryDirectory() as scratch, \
            zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as out:
        for path in python_files(source):
            newest = max(newest, int(os.stat(path).st_mtime))
            relative = os.path.relpath(path, source)
            inner = relative if top == "." else os.path.join(top, relative)
            out.write(path, inner)
            folder, name = os.path.split(inner)
            compiled = os.path.join(folder, "__pycache__", "%s.%s.pyc" % (name[:-3], tag))
            target = os.path.join(scratch, "c.pyc")
            py_compile.compile(path, cfile=target, dfile=inner, doraise=True,
                               invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH)
            out.write(target, compiled)
    os.replace(partial, archive)
    with open(archive + ".version", "w") as f:
        f.write(str(newest))


def version(folder, archives):
    document = {}
    for archive in archives:
        name = os.path.basename(archive)
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(archive + ".version") as f:
            number = int(f.read().strip())
        document[PACKAGES[name]] = {"version": number, "name": name, "url": name,
                                    "sha256": digest}
    partial = os.path.join(folder, "version.json.part")
    with open(partial, "w") as f:
        json.dump(document, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(partial, os.path.join(folder, "version.json"))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "zip":
        pack(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) >= 4 and sys.argv[1] == "version":
        version(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
