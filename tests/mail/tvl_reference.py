#!/usr/bin/python3
"""A second, independent implementation of the .tvl mail document format.

It is written from the format's description alone, character by character,
and shares no code with the program. The tests use it to make fixture files
for the program's reader and to read the files that the program writes.

    tvl_reference.py make OUT.tvl SUBJECT BODY_FILE   (body file in UTF-8)
    tvl_reference.py show FILE.tvl                    (JSON {"subject", "body"})
    tvl_reference.py fixtures DIR                     (the committed fixtures)
"""

import json
import re
import sys

SCRAMBLE = 0x2D
SUBJECT_MARKER = "//subject"
BODY_MARKER = "Content//"


def char_bytes(ch):
    """The character in code page 936, or in GB18030 when GBK lacks it."""
    try:
        return ch.encode("gbk")
    except UnicodeEncodeError:
        return ch.encode("gb18030")


def scramble_char(raw):
    if len(raw) == 1:
        return bytes([raw[0] ^ SCRAMBLE])
    if len(raw) == 2:
        return bytes([raw[0], raw[1] ^ SCRAMBLE])
    if len(raw) == 4:
        return bytes([raw[0], raw[1] ^ SCRAMBLE, raw[2], raw[3] ^ SCRAMBLE])
    raise ValueError("unexpected character length %d" % len(raw))


def make(subject, body):
    text = subject + SUBJECT_MARKER + "\r\n\r\n" + BODY_MARKER + body
    return b"".join(scramble_char(char_bytes(ch)) for ch in text) + b"\r\n"


def read(data):
    if data.endswith(b"\r\n"):
        data = data[:-2]
    plain = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        if 0x81 <= b <= 0xFE:
            plain.append(b)
            if i + 1 < len(data):
                plain.append(data[i + 1] ^ SCRAMBLE)
            i += 2
        else:
            plain.append(b ^ SCRAMBLE)
            i += 1
    text = bytes(plain).decode("gb18030", errors="replace")
    found = re.search(re.escape(SUBJECT_MARKER), text, re.IGNORECASE)
    if not found:
        return "", ""
    subject = text[: found.start()]
    body_at = re.search(re.escape(BODY_MARKER), text, re.IGNORECASE)
    body = text[body_at.end():] if body_at else text[8:]
    return subject, body


# The fixtures the C++ tests read; their texts are repeated in those tests.
FIXTURES = {
    "empty.tvl": ("", ""),
    "mixed.tvl": ("春季新品 Spring 2026 特惠",
                  "尊敬的客户：\r\n\r\n您好！本店春季新品上市，Visit https://shop.example.cn\r\n"
                  "联系人：王小明  Tel 010-12345678\r\n"),
    "beyond-gbk.tvl": ("问候 😀", "表情 😀🎉 and € sign\r\n"),
}


def main(argv):
    if len(argv) == 5 and argv[1] == "make":
        with open(argv[4], encoding="utf-8", newline="") as f:
            body = f.read()
        with open(argv[2], "wb") as f:
            f.write(make(argv[3], body))
        return 0
    if len(argv) == 3 and argv[1] == "show":
        with open(argv[2], "rb") as f:
            subject, body = read(f.read())
        sys.stdout.write(json.dumps({"subject": subject, "body": body}, ensure_ascii=True))
        return 0
    if len(argv) == 3 and argv[1] == "fixtures":
        for name, (subject, body) in FIXTURES.items():
            with open(argv[2] + "/" + name, "wb") as f:
                f.write(make(subject, body))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
