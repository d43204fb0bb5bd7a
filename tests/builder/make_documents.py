"""Writes the document fixtures of the document-text tests into a folder.

Usage: make_documents.py FOLDER [hostile]
"""
import io
import os
import sys
import zipfile

out = sys.argv[1]
TURKISH = "Çalışma ağacında şu ğün İstanbul ölçüsü"


def path(name):
    return os.path.join(out, name)


def pdf(name, pages):
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.pdfgen import canvas

    pdfmetrics.registerFont(TTFont("DejaVu", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
    c = canvas.Canvas(path(name))
    for page in range(pages):
        c.setFont("DejaVu", 11)
        for line in range(40):
            c.drawString(40, 800 - 18 * line, f"{TURKISH} sayfa {page + 1} satır {line + 1}")
        c.showPage()
    c.save()


def workbooks():
    import openpyxl
    import xlwt
    from odf.opendocument import OpenDocumentSpreadsheet, OpenDocumentText
    from odf.table import Table, TableCell, TableRow
    from odf.text import P

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws.append(["a", "b"])
    ws.append([1, 2.5])
    wb.create_sheet("Boş")
    wb.save(path("book.xlsx"))

    book = xlwt.Workbook(encoding="utf-8")
    s1 = book.add_sheet("Sheet1")
    for col, value in enumerate(["a", "b"]):
        s1.write(0, col, value)
    for col, value in enumerate([1, 2.5]):
        s1.write(1, col, value)
    book.add_sheet("Boş")
    book.save(path("book.xls"))

    ods = OpenDocumentSpreadsheet()
    t1 = Table(name="Sheet1")
    for row in (["a", "b"], [1, 2.5]):
        tr = TableRow()
        for value in row:
            if isinstance(value, str):
                cell = TableCell(valuetype="string")
            else:
                cell = TableCell(valuetype="float", value=value)
            cell.addElement(P(text=str(value)))
            tr.addElement(cell)
        t1.addElement(tr)
    ods.spreadsheet.addElement(t1)
    ods.spreadsheet.addElement(Table(name="Boş"))
    ods.save(path("book.ods"))

    odt = OpenDocumentText()
    odt.text.addElement(P(text="Merhaba dünya"))
    odt.text.addElement(P(text="İkinci paragraf"))
    odt.save(path("note.odt"))

    import docx

    d = docx.Document()
    d.add_paragraph("Merhaba dünya")
    d.add_paragraph("İkinci paragraf")
    d.save(path("note.docx"))

    sparse = openpyxl.Workbook()
    sparse.active["A1"] = "a"
    sparse.active["XFD1048576"] = "z"
    sparse.save(path("sparse.xlsx"))


def write_zip(name, entries):
    """A zip file from (member, method, stored bytes, crc, size) rows, written
    by hand so that large or numerous members cost nothing to make."""
    import struct

    body, central = bytearray(), bytearray()
    for member, method, data, crc, size in entries:
        raw = member.encode()
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, crc, len(data), size, len(raw), 0)
        body += raw + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0, crc, len(data), size,
                               len(raw), 0, 0, 0, 0, 0, offset)
        central += raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, min(len(entries), 0xFFFF), min(len(entries), 0xFFFF),
                      len(central), len(body), 0)
    if len(entries) > 0xFFFF:
        # zip64 end records for the member count
        z64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, len(entries), len(entries), len(central),
                          len(body))
        loc = struct.pack("<IIQI", 0x07064B50, 0, len(body) + len(central), 1)
        end = z64 + loc + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(central), len(body), 0)
    with open(path(name), "wb") as f:
        f.write(body + central + end)


def hostile():
    import zlib

    workbook = b"<workbook/>"
    plain = (zipfile.ZIP_STORED, workbook, zlib.crc32(workbook), len(workbook))
    # 1 GiB of zeros as the shared strings: one deflated MiB repeated (each
    # piece ends in a full flush, so the pieces are identical), then the end.
    chunk = b"\0" * (1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    stream = piece * 1024 + c.flush(zlib.Z_FINISH)
    crc = 0
    for _ in range(1024):
        crc = zlib.crc32(chunk, crc)
    write_zip("bomb.xlsx", [("xl/workbook.xml",) + plain,
                            ("xl/sharedStrings.xml", zipfile.ZIP_DEFLATED, stream, crc, 1 << 30)])
    write_zip("many.xlsx", [("xl/workbook.xml",) + plain] +
              [(f"e/{i}", zipfile.ZIP_STORED, b"", 0, 0) for i in range(100000)])


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "hostile":
        hostile()
    elif len(sys.argv) > 2 and sys.argv[2].startswith("pdf"):
        pages = int(sys.argv[2][3:])
        pdf(f"pages{pages}.pdf", pages)
    else:
        pdf("report.pdf", 2)
        workbooks()
