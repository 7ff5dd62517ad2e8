# GB 18030 fixtures for the bridge's text conversion, from Python's codec:
# one line per case, the GB 18030 bytes in hex and the UTF-8 text they
# decode to in hex ("-" when the codec refuses them; "" is written as "=").
texts = ["abc", "中文", "ß", "😀", "a€b", "é", "数据\\存档", "\U00010000", "\U0010FFFF", "鹤汀9", "\u00a5\u3000"]
raw = [b"\x81", b"\x81\x20", b"\xff", b"\x81\x30\x81", b"\x81\x30", b"a\x80", b"\x84\x31\xa5\x30", b"\xe3\x32\x9a\x36",
       b"\x81\x30\x81\x30\x81"]


def hexed(b):
    return b.hex() if b else "="


for t in texts:
    b = t.encode("gb18030")
    print(hexed(b), hexed(b.decode("gb18030").encode("utf-8")))
for b in raw:
    try:
        print(hexed(b), hexed(b.decode("gb18030").encode("utf-8")))
    except UnicodeDecodeError:
        print(hexed(b), "-")
print("=", "=")
