#!/usr/bin/python3
"""Writes the small import fixtures of this folder.

CSV files come from Python's csv module (as spreadsheet programs quote), the
workbooks from zipfile with their XML parts written by hand. Run it from this
folder after changing it, and commit the files it writes.
"""
import csv
import io
import zipfile


def write_csv(name, rows, encoding="utf-8", delimiter=",", lineterminator="\r\n", bom=b""):
    text = io.StringIO()
    csv.writer(text, delimiter=delimiter, lineterminator=lineterminator).writerows(rows)
    with open(name, "wb") as f:
        f.write(bom + text.getvalue().encode(encoding))


HEADER = ["邮件地址", "公司名称", "经营范围"]

# UTF-8 with byte-order mark and a Chinese header, quoting of every kind.
write_csv("utf8_bom_header.csv", [
    HEADER,
    ["zhang@example.cn", "北京张氏贸易有限公司", "进出口, 批发"],
    ["li@example.cn", '上海"李记"商行', "零售"],
    ["wang@example.cn", "广州王家\r\n第二分公司", "物流"],
], bom=b"\xef\xbb\xbf")

# What a Chinese spreadsheet program writes as CSV by default: GBK, CR LF.
write_csv("gbk_spreadsheet.csv", [
    ["邮箱", "单位名称", "产品"],
    ["chen@example.cn", "深圳陈氏电子厂", "电子元件"],
    ["zhao@example.cn", "杭州赵家丝绸", "丝绸、茶叶"],
], encoding="gbk")

# "Unicode text": UTF-16 little-endian with byte-order mark, tab-separated.
write_csv("utf16_unicode_text.txt", [
    ["E-mail", "公司", "经营范围"],
    ["sun@example.cn", "南京孙氏", "软件"],
    ["zhou@example.cn", "成都周记", "火锅底料"],
], encoding="utf-16-le", delimiter="\t", bom=b"\xff\xfe")

# No header: the columns by position. Semicolons, as some locales write.
write_csv("semicolon_no_header.csv", [
    ["wu@example.cn", "武汉吴氏", "钢材"],
    ["zheng@example.cn", "西安郑氏; 分号公司", "面粉"],
], delimiter=";")

# Line ends of three kinds in one file.
with open("mixed_line_endings.csv", "wb") as f:
    f.write("email,company,product\r\nfeng@example.cn,冯氏,茶\nchu@example.cn,褚氏,瓷器\r"
            "wei@example.cn,卫氏,\"多行\r\n说明\"\r\njiang@example.cn,蒋氏,布\n".encode())

with open("unclosed_quote.csv", "wb") as f:
    f.write("邮件地址,公司名称\nhan@example.cn,韩氏\n\"yang@example.cn,杨氏\nqin@example.cn,秦氏\n"
            .encode())

write_csv("header_only.csv", [HEADER], bom=b"\xef\xbb\xbf")
open("empty.csv", "wb").close()

# 0xFF is no byte of UTF-8 text, nor of GB18030.
with open("invalid_bytes.csv", "wb") as f:
    f.write(b"email,company\r\nxu@example.cn,ok\r\nhe@example.cn,\xff\xfe\xff\r\n")

write_csv("ragged_rows.csv", [
    ["邮件地址", "公司名称", "经营范围"],
    ["lv@example.cn", "吕氏", "纸张", "多余一列", "再多一列"],
    ["shi@example.cn", "施氏"],
    ["kong@example.cn"],
])

# Every reason for skipping a row, and rows that are fine despite their looks.
write_csv("bad_addresses.csv", [
    ["邮件地址", "公司名称", "经营范围"],
    ["  cao@example.cn  ", "曹氏（前后有空格）", ""],          # 2: added, trimmed
    ["jin@example．cn", "金氏", ""],                          # 3: full-width dot, no "." for the test
    ["tao＠example.cn", "陶氏", ""],                           # 4: full-width at sign
    ["xie xie@example.cn", "谢氏", ""],                        # 5: space inside
    ["zou@exam\r\nple.cn", "邹氏", ""],                        # 6: line break inside quotes
    ["", "没有地址的公司", "有范围"],                           # 7: empty address
    [",,,", "", ""],                                           # 8: invalid
    ["CAO@Example.CN", "曹氏重复", ""],                         # 9: duplicate of row 2
    ["old@example.cn", "数据库里已有", ""],                     # 10: in the database
    ["yu@example.cn", "喻" * 51, ""],                          # 11: company too long
    ["x" * 40 + "@example.cn", "长地址", ""],                  # 12: address too long
    ["bai@example.cn", "白" * 50, "范" * 50],                  # 13: added, exactly 50
    ["", "", ""],                                              # 14: blank, passed over
    ["yu@example.cn", "喻氏", ""],                             # 15: added (row 11 was not)
])


# Workbooks. Each part as the XML an .xlsx holds.
CT = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
      '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="xml" ContentType="application/xml"/></Types>')
ROOT_RELS = ('<?xml version="1.0" encoding="UTF-8"?>\n'
             '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
             '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
             'relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')


def workbook(sheets):
    entries = "".join(f'<sheet name="{name}" sheetId="{i + 1}" r:id="rId{i + 1}"/>'
                      for i, name in enumerate(sheets))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
            f'<sheets>{entries}</sheets></workbook>')


def workbook_rels(sheet_count, shared=True):
    rels = "".join(f'<Relationship Id="rId{i + 1}" Type="http://schemas.openxmlformats.org/'
                   f'officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{i + 1}.xml"/>'
                   for i in range(sheet_count))
    if shared:
        rels += ('<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/'
                 '2006/relationships/sharedStrings" Target="sharedStrings.xml"/>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="http://schemas.'
            f'openxmlformats.org/package/2006/relationships">{rels}</Relationships>')


def sheet(rows_xml):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
            f'<sheetData>{rows_xml}</sheetData></worksheet>')


def write_zip(name, parts):
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
        for part, text in parts.items():
            # A fixed time, so that the files come out the same on every run.
            info = zipfile.ZipInfo(part, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text)


SHARED = ('<?xml version="1.0" encoding="UTF-8"?>\n'
          '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="6" uniqueCount="6">'
          '<si><t>邮件地址</t></si>'
          '<si><t>公司名称</t></si>'
          '<si><t>经营范围</t></si>'
          '<si><t>ma@example.cn</t></si>'
          # rich text in two runs, and a phonetic run that is not part of the text
          '<si><r><t>马氏</t></r><r><rPr><b/></rPr><t xml:space="preserve"> 集团</t></r>'
          '<rPh sb="0" eb="1"><t>マ</t></rPh></si>'
          '<si><t>第一行_x000D_\n第二行</t></si>'
          '</sst>')

SHEET1 = sheet(
    '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row>'
    # shared strings, a rich text
    '<row r="2"><c r="A2" t="s"><v>3</v></c><c r="B2" t="s"><v>4</v></c><c r="C2" t="s"><v>5</v></c></row>'
    # an inline string, a number as text, an empty cell between (no C cell, D filled)
    '<row r="3"><c r="A3" t="inlineStr"><is><t>niu@example.cn</t></is></c>'
    '<c r="B3"><v>13800138000</v></c><c r="D3" t="s"><v>0</v></c></row>'
    # row 4 missing in the file: an empty row; a number in exponent form, a boolean
    '<row r="5"><c r="A5" t="str"><f>LOWER("YANG@EXAMPLE.CN")</f><v>yang@example.cn</v></c>'
    '<c r="B5"><v>1.5E+3</v></c><c r="C5" t="b"><v>1</v></c></row>'
    # cells without references follow one another
    '<row r="6"><c t="inlineStr"><is><t>qian@example.cn</t></is></c><c><v>0.25</v></c></row>')

SHEET2 = sheet('<row r="1"><c r="A1" t="inlineStr"><is><t>second@example.cn</t></is></c>'
               '<c r="B1" t="inlineStr"><is><t>第二张表</t></is></c></row>')

write_zip("shared_strings.xlsx", {
    "[Content_Types].xml": CT,
    "_rels/.rels": ROOT_RELS,
    "xl/workbook.xml": workbook(["地址", "备用"]),
    "xl/_rels/workbook.xml.rels": workbook_rels(2),
    "xl/sharedStrings.xml": SHARED,
    "xl/worksheets/sheet1.xml": SHEET1,
    "xl/worksheets/sheet2.xml": SHEET2,
})

# The same workbook saved again after its first address was changed.
write_zip("shared_strings_changed.xlsx", {
    "[Content_Types].xml": CT,
    "_rels/.rels": ROOT_RELS,
    "xl/workbook.xml": workbook(["地址", "备用"]),
    "xl/_rels/workbook.xml.rels": workbook_rels(2),
    "xl/sharedStrings.xml": SHARED.replace("ma@example.cn", "ma.xiaoling@example.cn"),
    "xl/worksheets/sheet1.xml": SHEET1,
    "xl/worksheets/sheet2.xml": SHEET2,
})

with open("not_a_zip.xlsx", "wb") as f:
    f.write("邮件地址,公司名称\r\nma@example.cn,马氏\r\n".encode())

write_zip("no_sheet.xlsx", {
    "[Content_Types].xml": CT,
    "_rels/.rels": ROOT_RELS,
    "xl/workbook.xml": workbook([]),
    "xl/_rels/workbook.xml.rels": workbook_rels(0, shared=False),
})

write_zip("zip_without_workbook.xlsx", {"readme.txt": "just a zip"})

write_zip("damaged_sheet.xlsx", {
    "[Content_Types].xml": CT,
    "_rels/.rels": ROOT_RELS,
    "xl/workbook.xml": workbook(["地址"]),
    "xl/_rels/workbook.xml.rels": workbook_rels(1, shared=False),
    "xl/worksheets/sheet1.xml": sheet('<row r="1"><c r="A1" t="inlineStr"><is><t>a@b.cn</t></is>'
                                      '</c></row><row r="2"><c r="A2"'),
})

# A workbook cut off in transfer: the zip's directory at its end is missing.
with open("shared_strings.xlsx", "rb") as f:
    head = f.read(700)
with open("truncated.xlsx", "wb") as f:
    f.write(head)


# Damaged variants of a workbook that tarvolin-cli addr export wrote
# (program_export.xlsx), as a transfer, a disk or a careless tool leaves them. Each must end with an
# error or the workbook's own rows, at once: none may make the reader wait.
# program_export.xlsx came from
#   tarvolin-cli addr import rows.csv && tarvolin-cli addr export program_export.xlsx
# with seven Chinese-list addresses.
import os
import random
import struct
import zlib

os.makedirs("damaged", exist_ok=True)
for old in os.listdir("damaged"):
    os.remove(os.path.join("damaged", old))

with open("program_export.xlsx", "rb") as f:
    EXPORT = f.read()


def entries(data):
    """The entries of a zip: name, offset of the local header, of the data,
    compressed size, offset of the central directory record."""
    end = data.rindex(b"PK\x05\x06")
    count, _, cd_offset = struct.unpack_from("<HII", data, end + 10)
    result = {}
    pos = cd_offset
    for _ in range(count):
        (csize, usize, name_len, extra_len, comment_len) = struct.unpack_from("<IIHHH", data, pos + 20)
        local = struct.unpack_from("<I", data, pos + 42)[0]
        name = data[pos + 46:pos + 46 + name_len].decode()
        lname, lextra = struct.unpack_from("<HH", data, local + 26)
        result[name] = dict(local=local, data=local + 30 + lname + lextra, csize=csize,
                            usize=usize, central=pos)
        pos += 46 + name_len + extra_len + comment_len
    return result, cd_offset


def write(name, data):
    with open(os.path.join("damaged", name), "wb") as f:
        f.write(data)


ENTRIES, CENTRAL = entries(EXPORT)
SHEET_ENTRY = ENTRIES["xl/worksheets/sheet1.xml"]

# Cut off at several points: in the first part, in the sheet, in the zip's
# directory, one byte short.
for percent in (10, 30, 50, 70, 90):
    write(f"truncated_{percent:02d}.xlsx", EXPORT[:len(EXPORT) * percent // 100])
write("truncated_in_directory.xlsx", EXPORT[:CENTRAL + 20])
write("truncated_last_byte.xlsx", EXPORT[:-1])

# The sheet's deflate stream replaced by garbage of the same length, its
# sizes and checksum left as they were.
rng = random.Random(20261224)
start, csize = SHEET_ENTRY["data"], SHEET_ENTRY["csize"]
garbage = bytes(rng.randrange(256) for _ in range(csize))
write("garbage_deflate_sheet.xlsx", EXPORT[:start] + garbage + EXPORT[start + csize:])
for part, name in (("_rels/.rels", "package_rels"), ("xl/workbook.xml", "workbook")):
    e = ENTRIES[part]
    junk = bytes(rng.randrange(256) for _ in range(e["csize"]))
    write(f"garbage_deflate_{name}.xlsx", EXPORT[:e["data"]] + junk + EXPORT[e["data"] + e["csize"]:])

# Single bytes of the sheet's compressed data flipped.
for percent in (5, 25, 50, 75, 95):
    at = start + csize * percent // 100
    flipped = bytearray(EXPORT)
    flipped[at] ^= 0xFF
    write(f"flipped_sheet_{percent:02d}.xlsx", bytes(flipped))

# The sheet cut short inside the zip: its deflate data ends early, the zip's
# directory says so, the inflated size and checksum are still the whole one's.
half = csize // 2
cut = bytearray(EXPORT[:start + half] + EXPORT[start + csize:])
shift = csize - half  # the sheet is the zip's last entry: only the directory moves
struct.pack_into("<I", cut, SHEET_ENTRY["local"] + 18, half)
struct.pack_into("<I", cut, SHEET_ENTRY["central"] - shift + 20, half)
end = bytes(cut).rindex(b"PK\x05\x06")
struct.pack_into("<I", cut, end + 16, CENTRAL - shift)
write("sheet_deflate_cut.xlsx", bytes(cut))


# Sizes the headers give wrongly, in the local header and the directory alike.
def with_sizes(name, csize=None, usize=None):
    data = bytearray(EXPORT)
    for offset in (SHEET_ENTRY["local"] + 18, SHEET_ENTRY["central"] + 20):
        if csize is not None:
            struct.pack_into("<I", data, offset, csize)
        if usize is not None:
            struct.pack_into("<I", data, offset + 4, usize)
    write(name, bytes(data))


with_sizes("sizes_inflated_half.xlsx", usize=SHEET_ENTRY["usize"] // 2)
with_sizes("sizes_inflated_double.xlsx", usize=SHEET_ENTRY["usize"] * 2)
with_sizes("sizes_compressed_half.xlsx", csize=SHEET_ENTRY["csize"] // 2)
with_sizes("sizes_compressed_beyond.xlsx", csize=SHEET_ENTRY["csize"] + 4096)
with_sizes("sizes_inflated_huge.xlsx", usize=0xFFFFFFF0)

# The smallest of them: a zip of one entry whose deflate stream is garbage.
tiny = io.BytesIO()
with zipfile.ZipFile(tiny, "w", zipfile.ZIP_STORED) as z:
    z.writestr(zipfile.ZipInfo("_rels/.rels", date_time=(2024, 1, 1, 0, 0, 0)), b"\xff" * 16)
tiny = bytearray(tiny.getvalue())
for e in entries(bytes(tiny))[0].values():
    struct.pack_into("<H", tiny, e["local"] + 8, 8)       # method: deflate
    struct.pack_into("<H", tiny, e["central"] + 10, 8)
write("tiny_garbage_deflate.xlsx", bytes(tiny))

# The shared strings of a workbook of strings, garbage.
with open("shared_strings.xlsx", "rb") as f:
    WITH_SHARED = f.read()
e = entries(WITH_SHARED)[0]["xl/sharedStrings.xml"]
junk = bytes(rng.randrange(256) for _ in range(e["csize"]))
write("garbage_deflate_shared_strings.xlsx",
      WITH_SHARED[:e["data"]] + junk + WITH_SHARED[e["data"] + e["csize"]:])


# Small workbooks that inflate hugely: one cell or one shared string of
# 100 MB, and a sheet of many cells that all name one long shared string.
def bomb(name, sheet_xml, shared_xml=None):
    parts = {
        "[Content_Types].xml": CT,
        "_rels/.rels": ROOT_RELS,
        "xl/workbook.xml": workbook(["地址"]),
        "xl/_rels/workbook.xml.rels": workbook_rels(1, shared=shared_xml is not None),
        "xl/worksheets/sheet1.xml": sheet_xml,
    }
    if shared_xml is not None:
        parts["xl/sharedStrings.xml"] = shared_xml
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for part, text in parts.items():
            info = zipfile.ZipInfo(part, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text, compresslevel=9)


HUNDRED_MB = 100 * 1024 * 1024
SST = ('<?xml version="1.0" encoding="UTF-8"?>\n'
       '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">{}</sst>')
bomb("bomb_cell.xlsx",
     sheet('<row r="1"><c r="A1" t="inlineStr"><is><t>' + "a" * HUNDRED_MB + "</t></is></c></row>"))
bomb("bomb_shared_string.xlsx", sheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'),
     SST.format("<si><t>" + "a" * HUNDRED_MB + "</t></si>"))
bomb("bomb_rich_text_runs.xlsx", sheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'),
     SST.format("<si>" + "<r><t>aaaaaaaaaaaaaaaa</t></r>" * (HUNDRED_MB // 16) + "</si>"))
LONG = "b" * (1000 * 1000)
CELLS = '<c t="s"><v>0</v></c>' * 16384
bomb("bomb_many_cells.xlsx",
     sheet("".join(f'<row r="{r}">{CELLS}</row>' for r in range(1, 400))),
     SST.format(f"<si><t>{LONG}</t></si>"))
bomb("bomb_shared_strings.xlsx", sheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'),
     SST.format("<si><t/></si>" * (8 * 1024 * 1024)))
# A cell of 2 MB, beyond what a cell may hold but no bomb; and an address
# cell of 900 KB, which a cell may hold: its row is skipped, and the report
# shows it cut.
bomb("cell_of_2mb.xlsx",
     sheet('<row r="1"><c r="A1" t="inlineStr"><is><t>' + "c" * (2 * 1024 * 1024) +
           "</t></is></c></row>"))
bomb("long_address_cell.xlsx",
     sheet('<row r="1"><c r="A1" t="inlineStr"><is><t>邮件地址</t></is></c></row>'
           '<row r="2"><c r="A2" t="inlineStr"><is><t>' + "d" * 900000 + "@example.cn</t></is></c>"
           '<c r="B2" t="inlineStr"><is><t>长地址公司</t></is></c></row>'
           '<row r="3"><c r="A3" t="inlineStr"><is><t>li.na@qq.com</t></is></c></row>'))

# The forms of XML a workbook's parts may take, one sheet each: what the rows
# read must not depend on which of them a writer chose.
FORMS_SHARED = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
                '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                '<si><t>甲&amp;乙 &lt;丙&gt;</t></si>'
                '<si><r><rPr><b/></rPr><t xml:space="preserve"> 前 </t></r><r><t>&#x4E2D;&#25991;</t></r>'
                '<rPh sb="0" eb="1"><t>ぜん</t></rPh></si>'
                "<si><t>&quot;引&apos;号&quot;</t></si>"
                '</sst>')
FORMS = {
    "plain": '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
             '<c r="C1" t="s"><v>2</v></c></row>',
    # cells by reference with gaps, self-closing cells, a row without its number
    "gaps": '<row r="2"><c r="B2" t="inlineStr"><is><t>b@x.cn</t></is></c><c r="C2"/>'
            '<c r="E2"><v>7</v></c></row><row><c t="b"><v>1</v></c><c><v>1.5E3</v></c></row>',
    # prefixed elements, single quotes and spaces around "="
    "prefixed": None,
    # line ends of CRLF between the tags and inside a text, which XML makes a line feed
    "crlf": '<row r="1">\r\n<c r="A1" t="inlineStr"><is><t>一\r\n二</t></is></c>\r\n</row>\r\n'
            '<row r="2"><c r="A2" t="inlineStr"><is><t>三</t></is></c></row>',
    # a comment between rows and CDATA in a cell
    "comment": '<row r="1"><c r="A1" t="inlineStr"><is><t>first@x.cn</t></is></c></row>'
               '<!-- made by hand -->'
               '<row r="2"><c r="A2" t="inlineStr"><is><t><![CDATA[a<b&c]]></t></is></c></row>'
               '<row r="3"><c r="A3" t="str"><f>A1</f><v>x_x0041_y</v></c></row>',
    # a sheet that ends before its last row is closed
    "cut": '<row r="1"><c r="A1" t="inlineStr"><is><t>kept@x.cn</t></is></c></row>'
           '<row r="2"><c r="A2" t="inlineStr"><is><t>lost@x.cn</t></is></c>',
}
PREFIXED = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            "xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006' mc:Ignorable=''>"
            '<x:sheetData><x:row r = "1" ><x:c r=\'A1\' t = \'inlineStr\'><x:is><x:t>p@x.cn</x:t>'
            '</x:is></x:c><x:c r="B1" t="s"><x:v>2</x:v></x:c></x:row></x:sheetData></x:worksheet>')


def forms_sheet(name):
    if name == "prefixed":
        return PREFIXED
    text = sheet(FORMS[name])
    return text[:text.rindex("</sheetData>")] if name == "cut" else text


write_zip("xml_forms.xlsx", {
    "[Content_Types].xml": CT,
    "_rels/.rels": ROOT_RELS,
    "xl/workbook.xml": workbook(list(FORMS)),
    "xl/_rels/workbook.xml.rels": workbook_rels(len(FORMS)),
    "xl/sharedStrings.xml": FORMS_SHARED,
    **{f"xl/worksheets/sheet{i + 1}.xml": forms_sheet(name) for i, name in enumerate(FORMS)},
})
# The shared strings with a comment, which only the full XML reader reads.
write_zip("xml_forms_commented_strings.xlsx", {
    "[Content_Types].xml": CT,
    "_rels/.rels": ROOT_RELS,
    "xl/workbook.xml": workbook(["plain"]),
    "xl/_rels/workbook.xml.rels": workbook_rels(1),
    "xl/sharedStrings.xml": FORMS_SHARED.replace("<si>", "<!-- one --><si>", 1),
    "xl/worksheets/sheet1.xml": sheet(FORMS["plain"]),
})
# Many rows, so that the inflated part comes in many pieces and tags, texts
# and characters of several bytes lie across the seams. Row i: an inline
# string with an entity and Chinese text of a length that varies, a number,
# a shared string.
BIG_ROWS = 30000
write_zip("many_rows.xlsx", {
    "[Content_Types].xml": CT,
    "_rels/.rels": ROOT_RELS,
    "xl/workbook.xml": workbook(["rows"]),
    "xl/_rels/workbook.xml.rels": workbook_rels(1),
    "xl/sharedStrings.xml": FORMS_SHARED,
    "xl/worksheets/sheet1.xml": sheet("".join(
        f'<row r="{i}"><c r="A{i}" t="inlineStr"><is><t>用户{"长" * (i % 7)}{i}&amp;@例子.cn</t></is></c>'
        f'<c r="B{i}"><v>{i * 1.5}</v></c><c r="C{i}" t="s"><v>{i % 3}</v></c></row>'
        for i in range(1, BIG_ROWS + 1))),
})
