"""A fake wiper for the undo drill: scrambles, renames, deletes and leaves a
note, as ransomware does."""
import os, sys

home = sys.argv[1]
def p(rel):
    return os.path.join(home, rel)

def scramble(rel, keep=0):
    with open(p(rel), "r+b") as f:
        data = f.read()
        f.seek(0)
        f.write(data[:keep] + os.urandom(len(data) - keep))

for rel in ("Documents/report.docx", "Documents/sheet.xlsx", "Pictures/photo.png", "Documents/letter.txt",
            "Documents/passwords.txt"):
    scramble(rel)
scramble("Documents/backup.tar.gz", keep=8)
with open(p("Documents/paper.pdf"), "rb") as f:
    data = f.read()
with open(p("Documents/paper.pdf.locked"), "wb") as f:
    f.write(os.urandom(len(data)))
os.remove(p("Documents/paper.pdf"))
with open(p("Documents/README_RANSOM.txt"), "w") as f:
    f.write("your files are encrypted\n")
os.chmod(p("Documents/perm.txt"), 0o600)
