# Prints what Python's zipfile reads from an archive, as JSON: the first bad
# entry testzip() finds (null when every CRC matches) and every entry in
# archive order.
import json
import sys
import zipfile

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
            "text": data.decode("utf-8", "replace"),
        })
print(json.dumps(report))
