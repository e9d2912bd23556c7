"""Builds a person's folder for the undo drill: documents of the common kinds,
folders a restore leaves alone, and a decoy with a second name."""
import gzip, io, os, sys, tarfile, zipfile, zlib, struct

home = sys.argv[1]
def put(rel, data):
    p = os.path.join(home, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    return p

def office(rel, parts):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    return put(rel, buf.getvalue())

def png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes((x * 7 + y) % 256 for x in range(64)) for y in range(64))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

report = office("Documents/report.docx", {"[Content_Types].xml": "<Types/>", "word/document.xml": "<w:document>quarterly words</w:document>" * 40})
office("Documents/sheet.xlsx", {"[Content_Types].xml": "<Types/>", "xl/workbook.xml": "<workbook>" + "<row>1,2,3</row>" * 80 + "</workbook>"})
put("Pictures/photo.png", png())
put("Documents/paper.pdf", b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n" + b"stream words " * 200 + b"\n%%EOF\n")
put("Documents/letter.txt", b"Dear Ann,\n" + b"the garden is lovely this year.\n" * 50)
tar = io.BytesIO()
with tarfile.open(fileobj=tar, mode="w:gz") as t:
    data = os.urandom(2000)
    info = tarfile.TarInfo("random.bin"); info.size = len(data)
    t.addfile(info, io.BytesIO(data))
put("Documents/backup.tar.gz", tar.getvalue())
put("Documents/before.txt", b"edited before the attack\n")
put("Documents/after.txt", b"edited after the attack\n")
put("Documents/perm.txt", b"only its mode changes\n")
put("Library/Prefs/settings.plist", b"<plist/>")
put(".ssh/id_ed25519", b"private")
decoy = put("Documents/passwords.txt", b"bank: hunter2\n")
os.makedirs(os.path.join(home, "Desktop"), exist_ok=True)
os.link(decoy, os.path.join(home, "Desktop/pw-link.txt"))
os.setxattr(report, "user.note", b"from the copy")
for root, dirs, files in os.walk(home):
    for n in dirs + files:
        os.chown(os.path.join(root, n), 4242, 4242)
os.chown(home, 4242, 4242)
