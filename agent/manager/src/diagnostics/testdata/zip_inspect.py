# Prints what Python's zipfile reads from an archive, as JSON: the first bad
# entry testzip() finds (null when every CRC matches) and every entry in
# archive order, with its size in bytes and its last bytes; its text too up to
# a MiB (a tray log's tail of 16 MiB as JSON text was most of a test's time).
import json
import sys
import zipfile

TEXT_UP_TO = 1 << 20
TAIL = 64

with zipfile.ZipFile(sys.argv[1]) as archive:
    report = {"bad": archive.testzip(), "entries": []}
    for info in archive.infolist():
        data = b"" if info.is_dir() else archive.read(info)
        report["entries"].append({
            "name": info.filename,
            "dir": info.is_dir(),
            "mode": info.external_attr >> 16,
            "system": info.create_system,
            "method": info.compress_type,
            "date_time": list(info.date_time),
            "size": len(data),
            "tail": data[-TAIL:].decode("utf-8", "replace"),
            "text": data.decode("utf-8", "replace") if len(data) <= TEXT_UP_TO else None,
        })
print(json.dumps(report))
