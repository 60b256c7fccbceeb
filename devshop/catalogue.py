"""The demo shop's catalogue: categories, a few hundred products with
Persian and English names, and the small PNG pictures shown for them.

Everything is generated from a fixed seed so that two runs of the demo shop
(and the tests that compare against it) see the same products.
"""

import hashlib
import random
import struct
import zlib

# (id, Persian, English, parent id)
CATEGORIES = [
    ("c0a000000000000000000001", "نوشیدنی", "Drinks", ""),
    ("c0a000000000000000000011", "چای و دمنوش", "Tea", "c0a000000000000000000001"),
    ("c0a000000000000000000012", "قهوه", "Coffee", "c0a000000000000000000001"),
    ("c0a000000000000000000013", "آبمیوه", "Juice", "c0a000000000000000000001"),
    ("c0a000000000000000000002", "لبنیات", "Dairy", ""),
    ("c0a000000000000000000021", "شیر", "Milk", "c0a000000000000000000002"),
    ("c0a000000000000000000022", "پنیر", "Cheese", "c0a000000000000000000002"),
    ("c0a000000000000000000003", "تنقلات", "Snacks", ""),
    ("c0a000000000000000000004", "نان و غلات", "Bread and grains", ""),
    ("c0a000000000000000000005", "کنسرو", "Canned food", ""),
    ("c0a000000000000000000006", "شوینده", "Cleaning", ""),
]

# (Persian, English, category, subcategory, base price)
ITEMS = [
    ("چای سیاه", "Black tea", 0, 1, 180000),
    ("چای سبز", "Green tea", 0, 1, 150000),
    ("دمنوش به لیمو", "Lemon verbena tea", 0, 1, 90000),
    ("قهوه اسپرسو", "Espresso coffee", 0, 2, 420000),
    ("قهوه فوری", "Instant coffee", 0, 2, 160000),
    ("آب پرتقال", "Orange juice", 0, 3, 65000),
    ("آب سیب", "Apple juice", 0, 3, 60000),
    ("آب انار", "Pomegranate juice", 0, 3, 85000),
    ("شیر کم چرب", "Low-fat milk", 4, 5, 38000),
    ("شیر کاکائو", "Chocolate milk", 4, 5, 32000),
    ("پنیر سفید", "White cheese", 4, 6, 95000),
    ("پنیر پیتزا", "Pizza cheese", 4, 6, 210000),
    ("ماست", "Yogurt", 4, "", 55000),
    ("چیپس", "Crisps", 7, "", 45000),
    ("پفک", "Cheese puffs", 7, "", 25000),
    ("بیسکویت", "Biscuits", 7, "", 30000),
    ("شکلات تلخ", "Dark chocolate", 7, "", 120000),
    ("آجیل", "Mixed nuts", 7, "", 650000),
    ("نان تست", "Toast bread", 8, "", 48000),
    ("برنج ایرانی", "Persian rice", 8, "", 1450000),
    ("ماکارونی", "Pasta", 8, "", 42000),
    ("کنسرو تن ماهی", "Canned tuna", 9, "", 135000),
    ("لوبیا چیتی", "Pinto beans", 9, "", 52000),
    ("رب گوجه", "Tomato paste", 9, "", 78000),
    ("مایع ظرفشویی", "Dish soap", 10, "", 72000),
    ("پودر لباسشویی", "Washing powder", 10, "", 240000),
    ("دستمال کاغذی", "Tissues", 10, "", 58000),
]

SIZES = [("کوچک", "small", 0.8), ("متوسط", "medium", 1.0), ("بزرگ", "large", 1.35),
         ("خانواده", "family", 1.9), ("ویژه", "special", 1.2), ("اقتصادی", "value", 0.7),
         ("یک کیلویی", "1 kg", 2.4), ("نیم کیلویی", "500 g", 1.3), ("بسته شش تایی", "six-pack", 4.5),
         ("ارگانیک", "organic", 1.6), ("بدون شکر", "sugar-free", 1.1), ("سفری", "travel size", 0.6)]

# Products are made in the past, a day apart, counted back from this moment:
# a fixed base keeps the catalogue identical from run to run.
BASE_MS = 1765000000000
DAY_MS = 86400000


def iso(ms):
    """RFC 3339 with milliseconds and Z, as the service writes times."""
    import datetime
    t = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def categories():
    out = []
    for pos, (cid, fa, en, parent) in enumerate(CATEGORIES):
        out.append({"id": cid, "name": fa, "nameEn": en, "parentId": parent, "order": pos})
    return out


def product_id(n):
    return "a1b2c3d4" + "%016x" % (n + 1)


def image_path(site, pid, version):
    return "/store-files/%s/products/%s-%d.png" % (site, pid, version)


def products(site, count, seed=7):
    """`count` products; the first ones are the regular demo catalogue."""
    rnd = random.Random(seed)
    out = []
    for n in range(count):
        fa, en, cat, sub, base = ITEMS[n % len(ITEMS)]
        sfa, sen, mul = SIZES[(n // len(ITEMS)) % len(SIZES)]
        lap = n // (len(ITEMS) * len(SIZES))
        name_fa = "%s %s" % (fa, sfa) + (" %d" % (lap + 1) if lap else "")
        name_en = "%s, %s" % (en, sen) + (" %d" % (lap + 1) if lap else "")
        price = int(round(base * mul / 500.0)) * 500
        qty = rnd.choice([0, 2, 5, 8, 12, 20, 35, 60, 120]) if n % 11 else 0
        created = BASE_MS - (count - n) * DAY_MS // 4
        pid = product_id(n)
        p = {
            "id": pid,
            "name": name_fa,
            "nameEn": name_en,
            "code": "626%010d" % (1000003 * (n + 1) % 10 ** 10),
            # Every tenth product has no short code yet, for pos-codes to assign.
            "shortCode": "" if n % 10 == 7 else str(100 + n),
            "categoryId": CATEGORIES[cat][0],
            "subcategoryId": CATEGORIES[sub][0] if sub != "" else "",
            "price": price,
            "quantity": qty,
            "unit": "عدد",
            "status": "active",
            "createdAt": iso(created),
            "updatedAt": iso(created + 3600000),
            "imageVersion": 1,
            "image": image_path(site, pid, 1),
        }
        p["images"] = [p["image"]]
        out.append(p)
    return out


def _chunk(kind, data):
    c = kind + data
    return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)


def png(width, height, pixel):
    """An RGB PNG; pixel(x, y) gives (r, g, b)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + _chunk(b"IEND", b""))


def product_png(name, size=96):
    """A picture that differs from product to product: two colours from the
    file name's hash, in stripes or rings."""
    h = hashlib.sha256(name.encode()).digest()
    a, b = (h[0], h[1], h[2]), (h[3] // 2 + 100, h[4] // 2 + 100, h[5] // 2 + 100)
    style = h[6] % 3
    mid = size / 2.0

    def pixel(x, y):
        if style == 0:
            on = ((x + y) // 12) % 2
        elif style == 1:
            on = int(((x - mid) ** 2 + (y - mid) ** 2) ** 0.5 // 10) % 2
        else:
            on = (x // 16 + y // 16) % 2
        return a if on else b

    return png(size, size, pixel)


def icon_png(size=64):
    """The shop's icon: a white bag shape on the accent colour."""
    def pixel(x, y):
        bag = size * 0.25 <= x < size * 0.75 and size * 0.35 <= y < size * 0.8
        handle = (size * 0.35 <= x < size * 0.65 and size * 0.2 <= y < size * 0.35
                  and not (size * 0.42 <= x < size * 0.58 and y >= size * 0.26))
        return (255, 255, 255) if bag or handle else (0x6d, 0x4a, 0xff)
    return png(size, size, pixel)


def ico_from_png(data, size):
    """An .ico file holding one PNG image, which every current browser reads."""
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), 6 + 16)
    return header + entry + data
