/*
 * Pins down a JSON layer built on Boost.JSON: the spelling of doubles, the one text form Text
 * writes, what the parsers refuse, and how lenient readers turn members into strings, numbers and
 * flags. Expected results are mostly literal tables. kNumbers and kTexts are shared: the writer
 * tests establish them first, and the IsCanonical tests run over them again, so a new row must
 * satisfy both. referenceString re-derives the escape rules independently, while roundTrips is
 * made of ParseAny and Text themselves and is only as trustworthy as the tables that pin those
 * two. The random tests use fixed seeds, so a failing run can be repeated.
 */
#include "offline/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "offline/base/texts.h"

namespace mv {
namespace {

namespace bj = boost::json;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ numbers

struct NumCase {
  double d;
  const char* text;   // NumberText / Text
  // A null here means the digits are too long to list (1.5e300 has 301 of them). Such a row skips
  // the exact comparison, but its plain form is still read back.
  const char* plain;  // PlainNumber / jStr
};

// The rows sit on both sides of the two switches to exponent form: 0.000001 and
// 100000000000000000000 are written plainly, 1e-7 and 1e+21 are not. 0.1 + 0.2 needs all 17 digits
// to read back, and both zeros are written "0". PlainNumber spells out the same digits without an
// exponent whatever the size.
const NumCase kNumbers[] = {
    {0, "0", "0"},
    {-0.0, "0", "0"},
    {1, "1", "1"},
    {-1, "-1", "-1"},
    {100, "100", "100"},
    {0.1, "0.1", "0.1"},
    {12.5, "12.5", "12.5"},
    {3, "3", "3"},
    {-12.75, "-12.75", "-12.75"},
    {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
    {1e21, "1e+21", "1000000000000000000000"},
    {-1e21, "-1e+21", "-1000000000000000000000"},
    {1e20, "100000000000000000000", "100000000000000000000"},
    {123456789012345678.0, "123456789012345680", "123456789012345680"},
    {9007199254740992.0, "9007199254740992", "9007199254740992"},
    {9007199254740994.0, "9007199254740994", "9007199254740994"},
    {1.5e300, "1.5e+300", nullptr},
    {1e-7, "1e-7", "0.0000001"},
    {1.5e-7, "1.5e-7", "0.00000015"},
    {-1.5e-7, "-1.5e-7", "-0.00000015"},
    {1e-6, "0.000001", "0.000001"},
    {0.000001234, "0.000001234", "0.000001234"},
    {1.2345e21, "1.2345e+21", "1234500000000000000000"},
    {123.456, "123.456", "123.456"},
    {5e-324, "5e-324", nullptr},
    {1.7976931348623157e308, "1.7976931348623157e+308", nullptr},
    {2.5e-10, "2.5e-10", "0.00000000025"},
    {999999999999999900000.0, "999999999999999900000", "999999999999999900000"},
};

TEST(JsonNumbers, NumberTextAndPlain) {
  for (const NumCase& c : kNumbers) {
    EXPECT_EQ(NumberText(c.d), c.text) << c.text;
    if (c.plain) {
      EXPECT_EQ(PlainNumber(c.d), c.plain) << c.text;
    }
    // Every form reads back to the same value.
    EXPECT_EQ(std::strtod(NumberText(c.d).c_str(), nullptr), c.d) << c.text;
    // Negative zero passes although its sign is lost in the text, because 0 == -0.0 holds for
    // doubles.
    EXPECT_EQ(std::strtod(PlainNumber(c.d).c_str(), nullptr), c.d) << c.text;
    EXPECT_EQ(Text(Val(c.d)), c.text);
  }
  EXPECT_EQ(NumberText(kInf), "null");
  EXPECT_EQ(NumberText(kNaN), "null");
  // 10 to the power 308 is a 1 followed by 308 zeros, hence 309 characters. Only the length is
  // compared.
  EXPECT_EQ(PlainNumber(std::pow(10.0, 308)).size(), 309u);
}

TEST(JsonNumbers, ParsedNumbersAreDoubles) {
  // Integers beyond 2^53 move to a neighbouring double: 9007199254740993 lies halfway between two
  // and goes to the even one, ...992. 18446744073709551615 becomes 2^64 and is written with its
  // shortest digits, padded with zeros. A value too small for a double, 1e-400, becomes 0, whereas
  // one too large is refused by the parser.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"123456789012345678", "123456789012345680"},
      {"-123456789012345678", "-123456789012345680"},
      {"18446744073709551615", "18446744073709552000"},
      {"1e21", "1e+21"},
      {"0.0000001", "1e-7"},
      {"1.5E-7", "1.5e-7"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"100", "100"},
      {"1.0", "1"},
      {"1e2", "100"},
      {"0.1", "0.1"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      // Decimal texts that need correct rounding.
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"9007199254740993", "9007199254740992"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"4.9406564584124654e-324", "5e-324"},
      {"1e-400", "0"},
  };
  for (const auto& c : cases) {
    std::optional<Val> v = ParseAny(c.in);
    ASSERT_TRUE(v) << c.in;
    if (v->is_number()) {
      // is_number also holds for Boost.JSON's int64 and uint64 kinds, so this line is what catches
      // an integer left unconverted.
      EXPECT_TRUE(v->is_double()) << c.in;
    }
    EXPECT_EQ(Text(*v), c.out) << c.in;
  }
  // The conversion has to reach numbers inside arrays and nested objects, not just the top value.
  std::optional<Obj> o = ParseJ(R"({"id":123456789012345678,"n":[1,2,{"x":3}]})");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->at("id").is_double());
  EXPECT_TRUE(o->at("n").as_array()[0].is_double());
  EXPECT_TRUE(o->at("n").as_array()[2].as_object().at("x").is_double());
}

// Values built in code skip the parser and keep their integer kind. The writer must round them as
// the parser would, or the same number would have two texts.
TEST(JsonNumbers, IntegerValuesAreWrittenAsDoubles) {
  EXPECT_EQ(Text(Val(std::int64_t{123456789012345678})), "123456789012345680");
  EXPECT_EQ(Text(Val(std::uint64_t{18446744073709551615u})), "18446744073709552000");
  EXPECT_EQ(Text(Val(7)), "7");
  EXPECT_EQ(Text(Val(-7)), "-7");
}

TEST(JsonNumbers, RandomValuesReadBack) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    // Raw random bits reach the whole exponent range, subnormals included, and also give
    // infinities and NaNs, which are skipped below.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits seldom land near the exponent switches, so odd rounds draw magnitudes between
    // about 1e-18 and 1e25, which straddle both 1e-6 and 1e21.
    if (i % 2)
      d = std::ldexp(static_cast<double>(rng() % 10000000), static_cast<int>(rng() % 120) - 60);
    // Every fifth round replaces the value with a price-like one in hundredths, from -10000.00 to
    // 9999.99.
    if (i % 5 == 0) d = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 100;
    if (!std::isfinite(d)) continue;
    std::string t = NumberText(d);
    ASSERT_EQ(std::strtod(t.c_str(), nullptr), d) << t;
    double a = std::fabs(d);
    // The lower bound is exclusive and the upper one inclusive: 1e-6 stays plain, while 1e21 takes
    // an exponent. Zero is set apart because it would otherwise count as below 1e-6.
    bool wantExp = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(t.find('e') != std::string::npos, wantExp) << t;
    std::string p = PlainNumber(d);
    ASSERT_EQ(p.find('e'), std::string::npos) << p;
    ASSERT_EQ(std::strtod(p.c_str(), nullptr), d) << p;
    std::optional<Val> back = ParseAny(t);
    ASSERT_TRUE(back) << t;
    // as_double accepts only the double kind, so this also fails if the parser hands back an
    // integer.
    ASSERT_EQ(back->as_double(), d == 0 ? 0 : d) << t;
  }
}

// ------------------------------------------------------------ writer

struct TextCase {
  const char* in;   // JSON text given to ParseAny
  const char* out;  // Text of the result
};

const TextCase kTexts[] = {
    {"{}", "{}"},
    {"[]", "[]"},
    {"null", "null"},
    {"true", "true"},
    {"false", "false"},
    {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
    {R"({"success":true,"assigned":0})", R"({"assigned":0,"success":true})"},
    {R"({"success":false,"offline":true})", R"({"offline":true,"success":false})"},
    {R"({"b":{"d":1,"c":[{"z":1,"y":2}]},"a":null})",
     R"({"a":null,"b":{"c":[{"y":2,"z":1}],"d":1}})"},
    // Byte order: upper case before lower case, shorter prefix first, UTF-8 last.
    {R"({"b":1,"a":1,"B":1,"ab":1,"é":1,"_":1,"1":1})",
     R"({"1":1,"B":1,"_":1,"a":1,"ab":1,"b":1,"é":1})"},
    {R"(" \t ")", R"(" \t ")"},
    {R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
    {R"({"<k>":"&"})", R"({"\u003ck\u003e":"\u0026"})"},
    {R"("\u2028\u2029")", R"("\u2028\u2029")"},
    {"\"\xE2\x80\xA8\"", R"("\u2028")"},
    {R"("\n\t\b\f\r\"\\/")", R"("\n\t\b\f\r\"\\/")"},
    {R"("\u0000\u0001\u001f\u007f")", "\"\\u0000\\u0001\\u001f\x7f\""},
    {R"("\u00e9\u0627\ud83d\ude00")", "\"\xC3\xA9\xD8\xA7\xF0\x9F\x98\x80\""},
    {"\"سلام ۱۲۳\"", "\"سلام ۱۲۳\""},
    // Lone surrogate escapes (a cut emoji from JavaScript) cannot be UTF-8.
    {R"("\ud800")", "\"\xEF\xBF\xBD\""},
    {R"("a\ud83d")", "\"a\xEF\xBF\xBD\""},
    {R"(["\ude00x","\\ud83d"])", "[\"\xEF\xBF\xBDx\",\"\\\\ud83d\"]"},
    {R"({"\ud83d\ud83d\ude00":"\ud83d\u0041"})",
     "{\"\xEF\xBF\xBD\xF0\x9F\x98\x80\":\"\xEF\xBF\xBD"
     "A\"}"},
    {R"([1,"a",[true,null],{}])", R"([1,"a",[true,null],{}])"},
    {" { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})"},
};

TEST(JsonText, CanonicalForm) {
  for (const TextCase& c : kTexts) {
    std::optional<Val> v = ParseAny(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(Text(*v), c.out) << c.in;
    // The canonical form is a fixed point.
    std::optional<Val> again = ParseAny(Text(*v));
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(Text(*again), c.out) << c.in;
  }
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  // One U+FFFD stands for the longest start of a sequence that could still have become valid. E2
  // 82 is such a start and gives one; C0 can never begin a sequence, and ED may not be followed by
  // A0, so there each byte gets its own. Some literals are split in two because a following "a" or
  // "b" would otherwise be read as part of the hex escape.
  struct {
    std::string in, out;
  } cases[] = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80", r},
      {"\xC3", r},  // truncated two-byte sequence
      {"\xC3"
       "a",
       r + "a"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one
      {"\xE2\x82"
       "a",
       r + "a"},
      {"\xC0\xAF", r + r},                  // overlong form
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(Val(c.in)), "\"" + c.out + "\"") << c.in;
  }
  // Invalid bytes in a parsed text are kept and written the same way.
  std::optional<Obj> o = ParseJ("{\"a\xFF\":\"x\xFF\"}");
  ASSERT_TRUE(o);
  EXPECT_EQ(Text(*o), "{\"a" + r + "\":\"x" + r + "\"}");
}

// Keys that are not UTF-8 are sorted as they are written, and keys that are
// written the same keep the later member, as parsing the text back does; so
// the text is canonical: equal after a round trip, no key twice.
TEST(JsonText, InvalidUtf8KeysStayCanonical) {
  const std::string r = "\xEF\xBF\xBD";
  auto obj = [](std::initializer_list<std::pair<std::string, double>> ms) {
    Obj o;
    // A new key is appended, so the members keep the order of the list. The cases depend on it:
    // with \x80 and \x81 both written as U+FFFD, whichever was added later supplies the value.
    for (const auto& [k, v] : ms) o[k] = v;
    return o;
  };
  struct {
    Obj in;
    std::string out;
  } cases[] = {
      {obj({{"\x80", 1}, {"\x81", 2}}), "{\"" + r + "\":2}"},
      {obj({{"\x81", 2}, {"\x80", 1}}), "{\"" + r + "\":1}"},
      // Raw 0xF5 sorts after U+FFFE; written as U+FFFD it sorts before.
      {obj({{"\xEF\xBF\xBE", 1}, {"\xF5", 2}}), "{\"" + r + "\":2,\"\xEF\xBF\xBE\":1}"},
      {obj({{"b", 1}, {"a\xFF", 2}, {"a" + r, 3}}), "{\"a" + r + "\":3,\"b\":1}"},
      // A nested object with a bad key inside a sorted one.
      {obj({{"a", 1}}), "{\"a\":1}"},
  };
  // Completes the fifth row, which starts as a plain {"a":1}. The index is fixed, so a row
  // inserted before it must shift these two lines as well. Both inner keys are written as U+FFFD
  // followed by q, leaving only the later value, 2.
  cases[4].in["z"] = obj({{"\xFFq", 1}, {"\xFEq", 2}});
  cases[4].out = "{\"a\":1,\"z\":{\"" + r + "q\":2}}";
  for (const auto& c : cases) {
    const std::string t = Text(c.in);
    EXPECT_EQ(t, c.out);
    std::optional<Obj> back = ParseJ(t);
    ASSERT_TRUE(back) << t;
    // Equality here shows that sorting and dropping of repeated keys were done on the written form
    // of the keys; sorting on the raw bytes would give another order after parsing back.
    EXPECT_EQ(Text(*back), t);
  }
  // Parsed from a text, repeated bad keys follow the same rule.
  std::optional<Obj> o = ParseJ("{\"\x80\":1,\"\x81\":2}");
  ASSERT_TRUE(o);
  EXPECT_EQ(Text(*o), "{\"" + r + "\":2}");
}

// A byte-at-a-time rendering of the escape rules, for valid UTF-8 input.
std::string referenceString(const std::string& s) {
  std::string o = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, pass the c <
    // 0x20 test and be escaped as control characters.
    unsigned char c = s[i];
    // Holds a backslash, the u, four hex digits and the ending zero, seven bytes in all.
    char buf[8];
    if (c == '"')
      o += "\\\"";
    else if (c == '\\')
      o += "\\\\";
    else if (c == '\n')
      o += "\\n";
    else if (c == '\t')
      o += "\\t";
    else if (c == '\r')
      o += "\\r";
    else if (c == '\b')
      o += "\\b";
    else if (c == '\f')
      o += "\\f";
    else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
               ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)) {
      o += (unsigned char)s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes the three bytes of U+2028 or U+2029. A
      // sequence that merely begins with E2 80, such as U+2027, goes to the plain copy below.
      i += 2;
    } else {
      // DEL (0x7F) arrives here too: of the control characters, only those below 0x20 are escaped.
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

TEST(JsonText, EscapesAtEveryPosition) {
  // Specials at each offset of strings up to 40 bytes, so that the 8-byte
  // scan meets them at every alignment.
  const std::string specials[] = {"\"",
                                  "\\",
                                  "\n",
                                  "\x01",
                                  "\x1f",
                                  "<",
                                  ">",
                                  "&",
                                  "\x7f",
                                  "\xC3\xA9",
                                  "\xD8\xB3",
                                  "\xE2\x80\xA8",
                                  "\xE2\x80\xA9",
                                  "\xE2\x80\xA7",
                                  "\xF0\x9F\x98\x80",
                                  " ",
                                  "~"};
  // The list mixes characters that need an escape with near misses that must be copied: U+2027
  // shares its first two bytes with U+2028, and space and '~' are the two ends of printable ASCII.
  for (const std::string& sp : specials) {
    for (std::size_t len = 0; len <= 40; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string s(len, 'x');
        // at may equal len, which puts the special at the very end, where the scan has no filler
        // after it.
        s.insert(at, sp);
        ASSERT_EQ(Text(Val(s)), referenceString(s)) << len << " " << at;
      }
    }
  }
  // Invalid bytes at each offset become U+FFFD, one per maximal bad part.
  for (const std::string& bad :
       {std::string("\xFF"), std::string("\xE2\x80"), std::string("\xF0\x9F")}) {
    for (std::size_t len = 0; len <= 20; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string s(len, 'y'), fixed(len, 'y');
        s.insert(at, bad);
        // referenceString is for valid UTF-8 only, so the expected text is built from a copy
        // already holding U+FFFD. The filler 'y' is no continuation byte, so it ends a truncated
        // sequence without being swallowed by it.
        fixed.insert(at, "\xEF\xBF\xBD");
        ASSERT_EQ(Text(Val(s)), referenceString(fixed)) << len << " " << at;
      }
    }
  }
  // A long text of mixed scripts and specials.
  std::string big;
  // Gives well over 100,000 bytes, in which runs that can be copied whole alternate with
  // characters that need escapes.
  for (int i = 0; i < 5000; ++i) big += "کالا <b>" + std::to_string(i) + "</b> & \"q\"\n";
  EXPECT_EQ(Text(Val(big)), referenceString(big));
  std::optional<Val> back = ParseAny(Text(Val(big)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string(), big);
}

// A single NaN or infinity, however deep, turns the whole text into "null", not just its own
// member: here the NaN sits in an array inside o, and "a":1 is lost with it. okA passes that on as
// status 200 with the body "null", so a caller cannot tell from the status.
TEST(JsonText, NonFiniteMakesNull) {
  Obj o;
  o["a"] = 1;
  o["b"] = Arr{1, kNaN};
  EXPECT_EQ(Text(o), "null");
  EXPECT_EQ(Text(Val(o)), "null");
  EXPECT_EQ(Text(Val(kInf)), "null");
  EXPECT_EQ(Text(Val(-kInf)), "null");
  Obj fine;
  fine["z"] = Obj{{"y", 1}};
  fine["x"] = "a";
  EXPECT_EQ(Text(fine), R"({"x":"a","z":{"y":1}})");
  EXPECT_EQ(okA(fine), (Answer{200, R"({"x":"a","z":{"y":1}})"}));
  EXPECT_EQ(okA(o), (Answer{200, "null"}));
}

TEST(JsonText, LargeObjectsAndDeepNesting) {
  Obj o;
  // Keys go in from 999 down to 0, so a text that begins with "0" and "1" proves the members were
  // sorted and not written as inserted.
  for (int i = 999; i >= 0; --i) o[std::to_string(i)] = i;
  std::string t = Text(o);
  std::optional<Obj> back = ParseJ(t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 1000u);
  EXPECT_EQ(t.substr(0, 14), R"({"0":0,"1":1,")");
  // 500 levels must be accepted, while DuplicateKeysAndDepth requires 2000 to be refused; the
  // parser's limit has to stay between them.
  std::string deep(500, '[');
  deep += std::string(500, ']');
  std::optional<Val> d = ParseAny(deep);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(*d), deep);
}

// A text that is its own Text: what IsCanonical must tell from the text alone.
bool roundTrips(const std::string& t) {
  std::optional<Val> v = ParseAny(t);
  // A text the parser refuses counts as not round-tripping, and the empty optional is never
  // dereferenced.
  return v && Text(*v) == t;
}

// A random value of the kinds a product record holds, keys plain.
Val randomValue(std::mt19937& rng, int depth) {
  static const char* const kBits[] = {"x", "\"", "\\", "\n", "\t", "\b", "\f", "\r", "\x01",
                                      "\x1f", "\x7f", "<", ">", "&", "/", "\xC3\xA9",
                                      "\xD8\xB3", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                      "\xF0\x9F\x98\x80", "\xFF", " "};
  // Below depth 4 all six kinds can come up; from there on only the four scalar ones, which bounds
  // the recursion.
  switch (rng() % (depth > 3 ? 4 : 6)) {
    case 0: {
      std::string s;
      for (int n = rng() % 6; n > 0; --n) s += kBits[rng() % std::size(kBits)];
      return Val(s);
    }
    case 1:
      return Val(kNumbers[rng() % std::size(kNumbers)].d);
    case 2: {
      // Subtracting 2^31 from the 32-bit draw gives both signs, and the scaling by 2^-40 to 2^39
      // gives fractions as well as large integers.
      double d = std::ldexp(static_cast<double>(rng()) - 2147483648.0, int(rng() % 80) - 40);
      return Val(d);
    }
    case 3:
      return rng() % 3 == 0 ? Val(nullptr) : Val(rng() % 2 == 0);
    case 4: {
      Arr a;
      for (int n = rng() % 4; n > 0; --n) a.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      Obj o;
      for (int n = rng() % 5; n > 0; --n) {
        // A key is one letter repeated one to three times, so "a", "aa" and "aaa" exercise the
        // rule that a shorter prefix sorts first. A key drawn twice overwrites its member, so the
        // object may hold fewer than n.
        o[std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 6))] =
            randomValue(rng, depth + 1);
      }
      return o;
    }
  }
}

TEST(JsonText, IsCanonicalKnowsTheWritersForm) {
  struct {
    const char* text;
    // The answer expected of IsCanonical, which may err in one direction only. The row with an
    // escaped quote in its key is in Text's form and is still answered false; answering true for a
    // text that Text would write differently is what must not happen.
    bool canonical;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{}})", true},
      {R"([])", true},
      {R"("\"\\\n\t\r\b\f\u0001\u001f\u003c\u003e\u0026\u2028\u2029")", true},
      {"\"\x7f\xC3\xA9\xF0\x9F\x98\x80\"", true},
      {R"({"b":1,"a":2})", false},          // keys out of order
      {R"({"a":1,"a":2})", false},          // a key twice: the last one stays
      {R"({"a" :1})", false},               // white space
      {R"( {"a":1})", false},
      {R"({"a":1} )", false},
      {R"({"a\"b":1})", false},             // an escaped key: not told apart
      {R"("\/")", false},                   // escapes Text does not write
      {R"("\u0041")", false},
      {R"("\u000a")", false},
      {R"("\u003C")", false},
      {R"("\ud83d\ude00")", false},
      {R"("\ud83d")", false},
      {"\"<\"", false},                     // characters Text escapes
      {"\"\xE2\x80\xA8\"", false},
      {"\"\xFF\"", false},                  // not UTF-8
      {"\"\xC0\xAF\"", false},
      {R"(1.0)", false},                    // other number forms
      {R"(-0)", false},
      {R"(01)", false},
      {R"(1e2)", false},
      {R"(1E+21)", false},
      {R"(1e+21)", true},
      {R"(0.1)", true},
      {R"(-12.75)", true},
      {R"(1e-7)", true},
      {R"(123456789012345678)", false},     // reads back as ...680
      {R"(123456789012345680)", true},
      {R"(999999999999999)", true},
      {R"(1e400)", false},
      {"", false},                          // not JSON at all
      {"{", false},
      {R"({"a":})", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"([1 2])", false},
      {R"("abc)", false},
      {R"(tru)", false},
      {R"(nul)", false},
      {R"(-)", false},
      {R"(1 )", false},
      {R"({"a":1}{)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCanonical(c.text), c.canonical) << c.text;
    if (c.canonical) {
      // Checked for the true rows alone, since a false answer does not promise that the text fails
      // to round-trip.
      EXPECT_TRUE(roundTrips(c.text)) << c.text;
    }
  }
  for (const TextCase& c : kTexts) {
    // Of these, only those with an escape can have one in a key.
    if (!std::strchr(c.out, '\\')) {
      EXPECT_TRUE(IsCanonical(c.out)) << c.out;
    }
    // Reads as "if recognised, then it round-trips"; a text that is not recognised passes either
    // way.
    EXPECT_TRUE(!IsCanonical(c.in) || roundTrips(c.in)) << c.in;
    EXPECT_TRUE(!IsCanonical(c.out) || roundTrips(c.out)) << c.out;
  }
  for (const NumCase& c : kNumbers) {
    EXPECT_TRUE(IsCanonical(c.text)) << c.text;
  }
  std::string deep = std::string(999, '[') + std::string(999, ']');
  // Neither answer is fixed at 999 levels. What matters is that IsCanonical and the parser agree,
  // so a change to the depth limit of one has to be made in the other.
  EXPECT_EQ(IsCanonical(deep), roundTrips(deep));
}

// Text's output is always recognised, and a text recognised is always
// Text's: also for every one-byte change of it, so that no other form is
// ever kept as if written.
TEST(JsonText, IsCanonicalAgreesWithTheWriter) {
  std::mt19937 rng(7);
  // Chosen to break things in different ways: structure, number spelling, escapes, raw characters
  // that Text would escape, and 0x80 and 0xE2, which damage the UTF-8.
  const char kBytes[] = {' ', '"', '\\', ',', ':', '{', '}', '[', ']', '0', '1', '-',
                         '.', 'e', 'u', 'a', '<', '\n', '\x80', '\xE2'};
  int changed = 0, kept = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string t = Text(randomValue(rng, 0));
    ASSERT_TRUE(IsCanonical(t)) << t;
    // Each round edits a fresh copy of t, so a text differs from the written one by at most one
    // byte. The emptiness test guards the remainder by u.size() below.
    for (int m = 0; m < 8 && !t.empty(); ++m) {
      std::string u = t;
      const size_t at = rng() % u.size();
      const char b = kBytes[rng() % std::size(kBytes)];
      switch (rng() % 3) {
        case 0:
          u[at] = b;
          break;
        case 1:
          u.insert(u.begin() + at, b);
          break;
        default:
          u.erase(at, 1);
      }
      const bool canonical = IsCanonical(u);
      ASSERT_TRUE(!canonical || roundTrips(u)) << t << " -> " << u;
      // kept counts edited texts that are still recognised, for instance when one digit replaces
      // another or a byte is overwritten with itself; changed counts the refused ones.
      ++(canonical ? kept : changed);
    }
  }
  EXPECT_GT(changed, 1000);  // the changes do reach the checks
  // Out of 3000 x 8 = 24000 edits some must still be recognised, or the implication asserted above
  // would hold without testing anything.
  EXPECT_GT(kept, 100);
}

// ------------------------------------------------------------ parsing

TEST(JsonParse, OnlyObjectsForParseJ) {
  // The first rows include valid JSON whose top value is not an object; ParseJ refuses those just
  // as it refuses broken text. The rest cover leniencies that must stay off, such as comments,
  // trailing commas, single quotes, leading zeros and text after the value.
  const char* none[] = {
      "",
      " ",
      "[]",
      "[1]",
      "1",
      "\"a\"",
      "null",
      "true",
      "{",
      "{\"a\":}",
      "{\"a\":1,}",
      "{\"a\":1} x",
      "{\"a\":1}{}",
      "{'a':1}",
      "{a:1}",
      "{\"a\":01}",
      "{\"a\":NaN}",
      "{\"a\":1} // c",
      "/* c */ {}",
      "{\"a\":\"\x01\"}",
      "{\"a\":.5}",
      "{\"a\":+1}",
      // Beyond the double range: refused rather than kept as infinity.
      "{\"a\":1e400}",
      "{\"a\":[1,{\"b\":-1e999}]}",
  };
  for (const char* t : none) EXPECT_FALSE(ParseJ(t)) << t;
  const char* some[] = {"{}", " {} ", "\n{\"a\":1}\n", "{\"a\":{\"b\":[]}}", "{\"\":0}"};
  for (const char* t : some) EXPECT_TRUE(ParseJ(t)) << t;
  EXPECT_FALSE(ParseAny("[1,]"));
  EXPECT_FALSE(ParseAny("1e400"));
  EXPECT_FALSE(ParseAny(""));
  EXPECT_TRUE(ParseAny("[1]"));
  EXPECT_TRUE(ParseAny(" 7 "));
}

TEST(JsonParse, DuplicateKeysAndDepth) {
  std::optional<Obj> o = ParseJ(R"({"a":1,"b":0,"a":2})");
  ASSERT_TRUE(o);
  EXPECT_EQ(Text(*o), R"({"a":2,"b":0})");  // the last one wins, as in JavaScript
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  EXPECT_FALSE(ParseAny(deep));  // beyond the depth limit
}

TEST(JsonParse, CloneIsDeep) {
  // A null pointer gives an empty optional, unlike an object that cannot be encoded, which gives a
  // present but empty object at the end of this test.
  EXPECT_FALSE(clone(nullptr));
  std::optional<Obj> o = ParseJ(R"({"a":{"b":[1,2]},"s":"x"})");
  ASSERT_TRUE(o);
  std::optional<Obj> c = clone(&*o);
  ASSERT_TRUE(c);
  (*c)["a"].as_object()["b"].as_array().push_back(3);
  (*c)["s"] = "y";
  EXPECT_EQ(Text(*o), R"({"a":{"b":[1,2]},"s":"x"})");
  EXPECT_EQ(Text(*c), R"({"a":{"b":[1,2,3]},"s":"y"})");
  // The integer member comes back as a double: a clone has the number kinds of a parsed object,
  // not those of its source.
  Obj ints{{"n", std::int64_t{5}}};
  std::optional<Obj> ci = clone(&ints);
  ASSERT_TRUE(ci);
  EXPECT_TRUE(ci->at("n").is_double());
  // The valid member m is lost along with the NaN, so an empty clone does not mean the source was
  // empty.
  Obj bad{{"n", kNaN}, {"m", 1}};
  std::optional<Obj> cb = clone(&bad);
  ASSERT_TRUE(cb);
  EXPECT_TRUE(cb->empty());  // encoding fails: an empty object
}

// ------------------------------------------------------------ readers

TEST(JsonReaders, Strings) {
  std::optional<Obj> o = ParseJ(R"({
    "s":"abc", "e":"", "t":true, "f":false, "n":12.5, "i":3, "big":1e21,
    "small":1e-7, "z":null, "o":{}, "l":[], "neg":-0.5, "id":123456789012345678})");
  ASSERT_TRUE(o);
  const Obj* p = &*o;
  struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"s", "abc"},
      {"e", ""},
      {"t", "true"},
      {"f", "false"},
      {"n", "12.5"},
      {"i", "3"},
      {"big", "1000000000000000000000"},
      {"small", "0.0000001"},
      {"z", ""},
      {"o", ""},
      {"l", ""},
      {"missing", ""},
      {"neg", "-0.5"},
      {"id", "123456789012345680"},
  };
  // Numbers come out in PlainNumber's form, so 1e21 is spelled out without an exponent. Null,
  // objects, lists and missing members all read as "", the same as a real empty string; has is the
  // way to tell a missing member apart.
  for (const auto& c : cases) EXPECT_EQ(jStr(p, c.key), c.want) << c.key;
  EXPECT_EQ(jStr(nullptr, "s"), "");
  EXPECT_EQ(jStr(*o, "s"), "abc");
  // Built by hand because ParseJ never yields these: it turns integers into doubles and refuses
  // values beyond the double range.
  Obj raw{{"i", std::int64_t{42}}, {"inf", kInf}};
  EXPECT_EQ(jStr(raw, "i"), "42");
  EXPECT_EQ(jStr(raw, "inf"), "");
}

TEST(JsonReaders, Numbers) {
  std::optional<Obj> o = ParseJ(R"({
    "n":12.5, "t":true, "f":false, "s7":" 7 ", "abc":"abc", "e3":"1e3", "neg":"-2.5",
    "tab":"\t4\n", "empty":"", "sp":"   ", "inf":"inf", "nan":"NaN", "hex":"0x10",
    "plus":"+3", "z":null, "o":{}, "l":[1], "mixed":"7a", "two":"1 2", "dot":".5",
    "huge":"1e400", "comma":"1,5", "pp":"++1", "pm":"+-1"})");
  ASSERT_TRUE(o);
  struct {
    const char* key;
    double want;
  } cases[] = {
      {"n", 12.5},  {"t", 1},      {"f", 0},     {"s7", 7},    {"abc", 0},
      {"e3", 1000}, {"neg", -2.5}, {"tab", 4},   {"empty", 0}, {"sp", 0},
      {"inf", 0},   {"nan", 0},    {"hex", 0},   {"plus", 3},  {"z", 0},
      {"o", 0},     {"l", 0},      {"mixed", 0}, {"two", 0},   {"dot", 0.5},
      {"huge", 0},  {"comma", 0},  {"pp", 0},    {"pm", 0},    {"missing", 0},
  };
  // A string counts only if all of it, after trimming white space, is one finite decimal number: "
  // 7 " gives 7, while "7a", "1 2" and "1,5" give 0 and not their leading digits. One plus sign is
  // accepted, but not "++1" or "+-1". Since 0 is also the answer for anything unreadable, callers
  // cannot tell the two apart.
  for (const auto& c : cases) EXPECT_EQ(jNum(*o, c.key), c.want) << c.key;
  EXPECT_EQ(jNum(nullptr, "n"), 0);
  Obj raw{{"inf", kInf}, {"nan", kNaN}, {"i", std::int64_t{-9}}};
  EXPECT_EQ(jNum(raw, "inf"), 0);
  EXPECT_EQ(jNum(raw, "nan"), 0);
  EXPECT_EQ(jNum(raw, "i"), -9);
  EXPECT_EQ(vNum(Val("  8.25 ")), 8.25);
  EXPECT_EQ(vStr(Val(8.25)), "8.25");
}

TEST(JsonReaders, Integers) {
  std::optional<Obj> o = ParseJ(R"({
    "a":2.9, "b":-2.9, "c":"  -7.99 ", "big":1e30, "nbig":-1e30, "t":true,
    "max":9223372036854775807, "x":"x"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(jInt(*o, "a"), 2);
  EXPECT_EQ(jInt(*o, "b"), -2);
  // Fractions are cut toward zero: -7.99 gives -7, where rounding down would give -8.
  EXPECT_EQ(jInt(*o, "c"), -7);
  EXPECT_EQ(jInt(*o, "big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(jInt(*o, "nbig"), std::numeric_limits<int64_t>::min());
  // Parsing turns 9223372036854775807 into the double 2^63, one more than int64 can hold. A bare
  // cast of that would be undefined, so the limit has to be applied before converting.
  EXPECT_EQ(jInt(*o, "max"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(jInt(*o, "t"), 1);
  EXPECT_EQ(jInt(*o, "x"), 0);
  EXPECT_EQ(jInt(nullptr, "a"), 0);
}

TEST(JsonReaders, BoolsListsObjectsHas) {
  std::optional<Obj> o = ParseJ(R"({
    "t":true, "f":false, "st":"true", "sT":"True", "s1":"1", "n":1, "z":null,
    "l":[1,2], "o":{"k":1}})");
  ASSERT_TRUE(o);
  // Only a JSON true or the exact string "true" counts. The number 1 and the string "1" are false
  // here, although jNum reads true as 1.
  EXPECT_TRUE(jBool(*o, "t"));
  EXPECT_FALSE(jBool(*o, "f"));
  EXPECT_TRUE(jBool(*o, "st"));
  EXPECT_FALSE(jBool(*o, "sT"));
  EXPECT_FALSE(jBool(*o, "s1"));
  EXPECT_FALSE(jBool(*o, "n"));
  EXPECT_FALSE(jBool(*o, "missing"));
  EXPECT_FALSE(jBool(nullptr, "t"));

  ASSERT_NE(jArr(*o, "l"), nullptr);
  EXPECT_EQ(jArr(*o, "l")->size(), 2u);
  // A member of the wrong kind gives a null pointer, just like a missing one.
  EXPECT_EQ(jArr(*o, "o"), nullptr);
  EXPECT_EQ(jArr(*o, "z"), nullptr);
  EXPECT_EQ(jArr(nullptr, "l"), nullptr);
  ASSERT_NE(jObj(*o, "o"), nullptr);
  EXPECT_EQ(jNum(jObj(*o, "o"), "k"), 1);
  EXPECT_EQ(jObj(*o, "l"), nullptr);
  EXPECT_EQ(jObj(*o, "missing"), nullptr);
  // The readers accept the null that jObj returns, so look-ups can be chained through a missing
  // object and end in the default value.
  EXPECT_EQ(jNum(jObj(*o, "missing"), "k"), 0);

  // A member that is present but null still counts as present.
  EXPECT_TRUE(has(*o, "z"));
  EXPECT_TRUE(has(*o, "f"));
  EXPECT_FALSE(has(*o, "missing"));
  EXPECT_FALSE(has(nullptr, "z"));
}

// ------------------------------------------------------------ texts

TEST(Texts, LanguageChoice) {
  EXPECT_EQ(texts("ar").needs_internet, "هذا يحتاج إلى الإنترنت");
  EXPECT_EQ(texts("en").needs_internet, "This needs the internet");
  const std::string persian = "این بخش اینترنت لازم دارد";
  // The match is exact: upper case, a region suffix, a trailing space or an unknown code all fall
  // back to Persian, so a caller must pass exactly "ar" or "en" to get those languages.
  for (const char* lang : {"AR", "EN", "En", "", "fa", "de", "ar-SA", "en ", "e"}) {
    EXPECT_EQ(texts(lang).needs_internet, persian) << lang;
  }
  EXPECT_EQ(texts("en").queued,
            "Saved on this computer, it will be sent when the internet is back");
  EXPECT_EQ(texts("fa").shift_closed, "صندوق بسته است، اول صندوق را باز کن");
  EXPECT_EQ(texts("ar").cart_empty, "السلة فارغة");
}

}  // namespace
}  // namespace mv
