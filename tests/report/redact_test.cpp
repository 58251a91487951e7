/*
 * Tests the redaction rules used on report text: redact on one piece, redact_text on a whole text
 * line by line with line ends kept and a secret carried to the next line, redact_line_after on a
 * tail cut inside a line, redact_value on JSON, and decode_and_redact_text on raw bytes in UTF-8
 * or UTF-16. RedactionRules takes an optional home folder whose account name it replaces, and
 * with_known_secrets returns rules that also blank exact values. Most tables run a second pass and
 * expect no change, so the placeholders <redacted>, <user> and <email> must never match a rule
 * themselves.
 */
#include "report/redact.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/utf16.hpp"

namespace bm {
namespace {

// Built once on first use and shared by every test that needs rules with no home folder, so only
// the fixed patterns apply.
const RedactionRules& no_home_rules() {
    static const RedactionRules rules(std::nullopt);
    return rules;
}

// what labels the row in a failure message; out is also fed back in for the second pass.
struct Row {
    const char* what;
    std::string in;
    std::string out;
};

TEST(Redact, RuleTable) {
    // 64 hex characters make a run that is redacted and 63 one that is kept, so the rule needs at
    // least 64.
    const std::string hex64(64, 'a');
    const std::string hex63(63, 'b');
    const std::vector<Row> rows = {
        {"json secret member", R"({"access_token": "abc.def", "n": 1})", R"({"access_token": "<redacted>", "n": 1})"},
        {"key must end in a key word", R"({"tokens": "x", "token_count": "7"})",
         R"({"tokens": "x", "token_count": "7"})"},
        {"escaped quote inside the value", R"({"password":"a\"b c"})", R"({"password":"<redacted>"})"},
        {"member inside an escaped json string", R"("ctx":"{\"sessionid\":\"ab\\cd e\",\"k\":1}")",
         R"("ctx":"{\"sessionid\":\"<redacted>\",\"k\":1}")"},
        {"authorization header", "Authorization: Basic dXNlcjpwYXNz more", "Authorization: <redacted>"},
        {"prefixed header", "Proxy-Authorization=xyz", "Proxy-Authorization=<redacted>"},
        {"query string token", "GET /x?token=abc123&next=1", "GET /x?token=<redacted>&next=1"},
        {"double-quoted value", R"(db.password = "hunter 2")", R"(db.password = "<redacted>")"},
        {"single-quoted value", "client_secret='s3'", "client_secret='<redacted>'"},
        {"bare value stops at a delimiter", "api_key=k1,other", "api_key=<redacted>,other"},
        {"bearer", "sent Bearer eyJhbGciOi.J9.x-_ ok", "sent Bearer <redacted> ok"},
        {"hex run of 64", "sum " + hex64 + " end", "sum <redacted> end"},
        {"hex run of 63 stays", "sum " + hex63 + " end", "sum " + hex63 + " end"},
        {"hex after 0x stays", "0x" + hex64, "0x" + hex64},
        {"hex after an underscore stays", "_" + hex64, "_" + hex64},
        {"windows profile, backslash", R"(C:\Users\Zhang San\AppData\x.log)", R"(C:\Users\<user>\AppData\x.log)"},
        {"windows profile, doubled", R"("C:\\users\\bob\\x")", R"("C:\\users\\<user>\\x")"},
        {"windows profile, slash", "d:/USERS/bob/x", "d:/USERS/<user>/x"},
        {"linux profile", "open /home/alice/.local/share/x failed", "open /home/<user>/.local/share/x failed"},
        {"wine prefix profile", "Z:/home/alice/.wine/drive_c/users/alice/AppData",
         "Z:/home/<user>/.wine/drive_c/users/<user>/AppData"},
        {"e-mail", "mail me: li.lei+x@mail.example.cn now", "mail me: <email> now"},
        {"already redacted", R"(token=<redacted> C:\Users\<user>\x <email> {"token": "<redacted>"})",
         R"(token=<redacted> C:\Users\<user>\x <email> {"token": "<redacted>"})"},
        // RE2's word boundary is ASCII: a secret glued to CJK text is caught.
        {"bearer after CJK", "令牌Bearer abc", "令牌Bearer <redacted>"},
        {"hex glued to CJK", "摘要" + hex64 + "完", "摘要<redacted>完"},
        {"header after CJK", "头Cookie: a=b", "头Cookie: <redacted>"},
        {"ideographic space around the separator", "password\u3000=\u3000pw end",
         "password\u3000=\u3000<redacted> end"},
        {"JWT in a query", "?authtoken=eyWuuKaoJkTMEjF1JxO8.eyJzdWIiOiIxIn0.sig_-x&b=2", "?authtoken=<redacted>&b=2"},
        {"case-insensitive key", "PASSWORD: swordfish", "PASSWORD: <redacted>"},
        // The game writes its command line, with the login ticket, into its log.
        {"game ticket on a command line", "LogInit: Command Line: -log -ticket=Tk9x.Qm-_7 -lang=zh",
         "LogInit: Command Line: -log -ticket=<redacted> -lang=zh"},
        {"ticket member", R"({"ticket": "Tk9x"})", R"({"ticket": "<redacted>"})"},
        {"crash context user name", "<UserName>zhangsan</UserName>", "<UserName><user></UserName>"},
        {"wine home, backslash", R"(Z:\home\alice\.wine\drive_c\users\alice\x.log)",
         R"(Z:\home\<user>\.wine\drive_c\users\<user>\x.log)"},
        {"wine home, doubled", R"("Z:\\home\\alice\\.wine\\drive_c\\users\\alice")",
         R"("Z:\\home\\<user>\\.wine\\drive_c\\users\\<user>")"},
        {"api key header", "X-API-Key: 4f1c-77ab", "X-API-Key: <redacted>"},
        {"api-key header", "api-key=k2 next", "api-key=<redacted> next"},
        // No key word marks these.
        {"bare JWT", "LogHttp: id eyWuuKaoJkTMEjF1JxO8.eyJzdWIiOiI3In0.c2ln-_x done", "LogHttp: id <redacted> done"},
        {"eyJ inside a word stays", "LogInput: MonkeyJump.Start.End", "LogInput: MonkeyJump.Start.End"},
        {"signed URL's sig", "GET https://cdn.example.cn/a.pak?sv=2&sig=Q2Fs%2Bx%3D&se=9 200",
         "GET https://cdn.example.cn/a.pak?sv=2&sig=<redacted>&se=9 200"},
        {"signature query parameter", "?X-Amz-Signature=9f1e&X-Amz-Date=1", "?X-Amz-Signature=<redacted>&X-Amz-Date=1"},
        {"sig outside a query stays", "Received sig=11", "Received sig=11"},
        {"linux profile after a separator", "HOME=/home/alice file:///home/bob/x",
         "HOME=/home/<user> file:///home/<user>/x"},
        {"a home folder deeper in a path is no profile", "/srv/build/demo/home/Games/Calderine-CN",
         "/srv/build/demo/home/Games/Calderine-CN"},
        {"nor one right after a profile", "/home/alice/home/bob", "/home/<user>/home/bob"},
    };
    for (const auto& r : rows) {
        // These calls use the rules without a home folder, so only the fixed profile patterns such
        // as /home/<name> replace account names.
        EXPECT_EQ(redact(r.in, no_home_rules()), r.out) << r.what;
        // Applying the rules again changes nothing.
        EXPECT_EQ(redact(r.out, no_home_rules()), r.out) << r.what << " (second pass)";
    }
}

TEST(Redact, HeaderRuleMeetsOnlyTheLastLineOfAWholeText) {
    // The key rule still takes the first word after the first header.
    const std::string text = "Authorization: Basic a b\nAuthorization: Basic c d";
    // On the whole text only the key rule reaches the first header, replacing just "Basic" and
    // leaving "a b".
    EXPECT_EQ(redact(text, no_home_rules()), "Authorization: <redacted> a b\nAuthorization: <redacted>");
    // redact_text works line by line, so each header takes its whole line.
    EXPECT_EQ(redact_text(text, no_home_rules()), "Authorization: <redacted>\nAuthorization: <redacted>");
}

TEST(Redact, HomeFolderOutsideHomeNamesTheAccount) {
    // The trailing slash is ignored: the folder's last part is replaced wherever the whole folder
    // path stands.
    const RedactionRules rules(std::filesystem::path("/var/lib/svc-bob/"));
    EXPECT_EQ(redact("cfg /var/lib/svc-bob/.config/x and /var/lib/svc-bob", rules),
              "cfg /var/lib/<user>/.config/x and /var/lib/<user>");
    // A folder name that only begins with the account's is left whole, so the match needs a
    // boundary after the name.
    EXPECT_EQ(redact("/var/lib/svc-bobby/x", rules), "/var/lib/svc-bobby/x");
}

// The demo keeps its home folder in the build tree; its game folder is
// named once, at the account.
TEST(Redact, HomeFolderElsewhereIsNamedOnce) {
    const struct {
        const char* home;
        const char* in;
        const char* out;
    } rows[] = {
        {"/root/brightmere/build/demo/home", "game /root/brightmere/build/demo/home/Games/Calderine-CN ok",
         "game /root/brightmere/build/demo/home/Games/Calderine-CN ok"},
        {"/home/ada/brightmere/build/demo/home", "game /home/ada/brightmere/build/demo/home/Games/Calderine-CN ok",
         "game /home/<user>/brightmere/build/demo/home/Games/Calderine-CN ok"},
        {"/root", "game /root/Games/Calderine-CN ok", "game /<user>/Games/Calderine-CN ok"},
    };
    for (const auto& r : rows) {
        // The first row's home lies deep inside a build tree under /root and is not replaced; the
        // second is caught at its /home/<name> part; the third shows a home of /root naming root
        // itself.
        const RedactionRules rules{std::filesystem::path(r.home)};
        EXPECT_EQ(redact(r.in, rules), r.out) << r.home;
        // redact_text on a one-line text must agree with redact.
        EXPECT_EQ(redact_text(r.in, rules), r.out) << r.home;
    }
}

// The launcher's own token and login code go wherever they stand, with no
// key word around them; a value too short to be one is left alone.
TEST(Redact, KnownSecretsGoWhereverTheyStand) {
    const RedactionRules rules =
        no_home_rules().with_known_secrets({"GAME2345", "tok-3f9a2c71e0", "GAME2345XY", "ab1"});
    const std::vector<Row> rows = {
        {"bare token", "LogOnline: resumed tok-3f9a2c71e0 ok", "LogOnline: resumed <redacted> ok"},
        {"glued to other text", "x=1;idtok-3f9a2c71e0GAME2345", "x=1;id<redacted><redacted>"},
        {"the longer of two first", "code GAME2345XY", "code <redacted>"},
        {"short value kept", "ab1 ab1", "ab1 ab1"},
        {"beside a rule's match", "token=tok-3f9a2c71e0 GAME2345 a@b.cn", "token=<redacted> <redacted> <email>"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(redact(r.in, rules), r.out) << r.what;
        // A CRLF line end and a plain line after it come back unchanged around the redacted first
        // line.
        EXPECT_EQ(redact_text(r.in + "\r\nplain\n", rules), r.out + "\r\nplain\n") << r.what;
    }
    // Known secrets are blanked inside JSON strings at any depth; the number stays a number.
    const auto value = redact_value(json::Value::parse(R"({"a": ["code GAME2345"], "n": 1})"), rules);
    EXPECT_EQ(value.dump(), R"({"a":["code <redacted>"],"n":1})");
    // remove_known_secrets applies only the known values: "token=x" keeps its value.
    EXPECT_EQ(remove_known_secrets("[GAME2345] token=x", rules), "[<redacted>] token=x");
    EXPECT_EQ(redact("GAME2345", no_home_rules()), "GAME2345"); // only the rules given them know them
}

// A tail cut inside a line: the line's start is context that is not kept,
// but a key there still takes its value after the cut.
TEST(Redact, LineAfterACut) {
    // The rules see the whole line, but only the text from byte from onward is returned; a
    // replacement that crosses the cut is kept whole.
    const RedactionRules rules = no_home_rules().with_known_secrets({"tok-3f9a2c71e0"});
    const struct {
        const char* what;
        std::string line;
        std::size_t from;
        std::string out;
    } rows[] = {
        {"cut inside the value", "password=hunter2 rest", 12, "<redacted> rest"},
        {"cut inside the key", "password=hunter2 rest", 4, "word=<redacted> rest"},
        {"cut after the secret", "a password=x b", 13, "b"},
        {"json member", R"({"token": "abc def"} x)", 13, R"(<redacted>"} x)"},
        {"header value", "Cookie: a=b; c=d", 10, "<redacted>"},
        {"known secret across the cut", "id tok-3f9a2c71e0 end", 6, "<redacted> end"},
        {"nothing secret", "plain text here", 6, "text here"},
        {"whole line kept", "k password=x", 0, "k password=<redacted>"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(redact_line_after(r.line, r.from, rules), r.out) << r.what;
    // True when the line ends on a key and separator with no value yet, so the secret would stand
    // at the start of the next line.
    EXPECT_TRUE(leaves_secret_open("LogHttp: \"password\": ", rules));
    EXPECT_FALSE(leaves_secret_open("LogHttp: password=x", rules));
}

TEST(RedactText, LineEndingsSurvive) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"\n", "\n"},
        {"\r\n", "\r\n"},
        {"a\r\ntoken=1\nb", "a\r\ntoken=<redacted>\nb"},
        {"token=1\r\n", "token=<redacted>\r\n"},
        {"x\rtoken=1\r", "x\rtoken=<redacted>\r"},
        {"plain\nlines\n", "plain\nlines\n"},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(redact_text(in, no_home_rules()), out) << in;
}

TEST(RedactText, SecretsSplitAcrossLines) {
    // A key left open at a line's end takes the first word of the next line, through leading
    // spaces and quotes.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"password=\r\nhunter2 rest\r\n", "password=\r\n<redacted> rest\r\n"},
        {"Authorization: Bearer\r\n  eyJ.abc\r\nnext\n", "Authorization: <redacted>\r\n  <redacted>\r\nnext\n"},
        {"sent Bearer \neyJ.abc", "sent Bearer \n<redacted>"},
        {"\"token\":\r\n  \"abc def\",\r\n", "\"token\":\r\n  \"<redacted>\",\r\n"},
        // Only the line right after: a blank line ends it.
        {"token=\n\nplain\n", "token=\n\nplain\n"},
        {"no key here:\nplain\n", "no key here:\nplain\n"},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(redact_text(in, no_home_rules()), out) << in;
        EXPECT_EQ(redact_text(out, no_home_rules()), out) << in << " (second pass)";
    }
}

TEST(RedactText, AnOpenSecretCarriesIntoTheNextPiece) {
    // This overload carries the open state across calls, so a text fed in pieces is redacted as if
    // whole.
    bool open = false;
    EXPECT_EQ(redact_text("a\r\nAuthorization: Bearer\r\n", no_home_rules(), open),
              "a\r\nAuthorization: <redacted>\r\n");
    EXPECT_TRUE(open);
    // The open state from the first piece takes "eyJ.abc", then the call clears it because this
    // piece ends with nothing open.
    EXPECT_EQ(redact_text("eyJ.abc tail\nplain\n", no_home_rules(), open), "<redacted> tail\nplain\n");
    EXPECT_FALSE(open);
}

TEST(RedactValue, StringsRedactedWholeKeysKept) {
    const auto in = json::Value::parse(R"({
        "password": "plainword",
        "header": "Authorization: Bearer abc",
        "nested": [{"t": "token=abc\nline two"}, 3, null, true],
        "login": {"Access_Token": ["t1", {"pin": 4471, "ok": true}], "token_count": 2, "user": "ada"}
    })");
    // No rules are passed here, so the default rules are used.
    const auto out = redact_value(in);
    // A secret's key marks its value, strings and numbers at any depth.
    EXPECT_EQ(out["password"], "<redacted>");
    // Key words match whatever their case; true stays a boolean while strings and numbers under a
    // secret key become "<redacted>"; token_count is no secret key; dump writes members in sorted
    // key order.
    EXPECT_EQ(out["login"].dump(),
              R"({"Access_Token":["<redacted>",{"ok":true,"pin":"<redacted>"}],"token_count":2,"user":"ada"})");
    EXPECT_EQ(out["header"], "Authorization: <redacted>");
    // A string value goes through the text rules line by line: only the first line's token is
    // replaced.
    EXPECT_EQ(out["nested"][0]["t"], "token=<redacted>\nline two");
    EXPECT_EQ(out["nested"][1], 3);
    EXPECT_TRUE(out["nested"][2].is_null());
    // A secret whose string spans lines is still caught in the string.
    const auto json_in = json::Value::parse(R"({"ctx": "{\"token\":\n  \"abc\"}"})");
    EXPECT_EQ(redact_value(json_in)["ctx"], "{\"token\":\n  \"<redacted>\"}");
}

TEST(Redact, TextFileNames) {
    // The extension match ignores case and uses only the last extension, so "a.json.bak" is
    // refused; a name that is only ".ini" counts.
    for (const char* yes : {"a.LOG", "b.Txt", "x/y.runtime-xml", ".ini", "c.csv", "d.cfg", "e.json", "f.xml"})
        EXPECT_TRUE(is_text_file_name(yes)) << yes;
    for (const char* no : {"a.json.bak", "log", "UE4Minidump.dmp", ""})
        EXPECT_FALSE(is_text_file_name(no)) << no;
}

// UTF-16LE without its mark, told by where its zero bytes stand.
using test::utf16le;

TEST(Redact, Utf16WithoutItsMark) {
    // With no mark, the zero bytes at odd positions mark UTF-16LE.
    EXPECT_EQ(decode_and_redact_text(utf16le(u"LogInit: password=hunter2\r\n")), "LogInit: password=<redacted>\r\n");
    EXPECT_EQ(decode_and_redact_text(utf16le(u"一 玩家 一 token=x 一\n")), "一 玩家 一 token=<redacted> 一\n");
    // Zero bytes on both sides alike (padding) are no UTF-16; nor is plain UTF-8.
    using namespace std::string_literals;
    // Here the zero bytes stand at even and odd positions alike, so the text stays UTF-8 and the
    // NULs are kept.
    EXPECT_EQ(decode_and_redact_text("ok\0\0\0\0 password=p"s), "ok\0\0\0\0 password=<redacted>"s);
    EXPECT_EQ(text_mark("password=hunter2").encoding, TextEncoding::Utf8);
    // UTF-16 found without a mark has a mark length of zero.
    EXPECT_EQ(text_mark(utf16le(u"ab")).length, 0u);
}

TEST(Redact, DecodingBeforeRedaction) {
    // UTF-16LE after its mark; the odd last byte is dropped; a lone surrogate is replaced.
    static constexpr char kUtf16[] = "\xFF\xFEt\0o\0k\0e\0n\0=\0x\0\n\0\x00\xD8!";
    // sizeof minus one drops the literal's terminating NUL but keeps the embedded ones.
    const std::string utf16(kUtf16, sizeof kUtf16 - 1);
    EXPECT_EQ(decode_and_redact_text(utf16), "token=<redacted>\n\uFFFD");
    // A UTF-8 mark is stripped from the output.
    EXPECT_EQ(decode_and_redact_text("\xEF\xBB\xBFok"), "ok");
    // FE FF is not a mark: decoded as UTF-8, one replacement per ill-formed piece.
    EXPECT_EQ(decode_and_redact_text("\xFE\xFFhi\xE6\xB8"), "\uFFFD\uFFFDhi\uFFFD");
}

TEST(Redact, LongSingleLineIsLinear) {
    std::string line;
    // 8u << 20 is 8,388,608 bytes on one line; a rule whose cost grew faster than the line's
    // length would make this test slow.
    line.reserve(8u << 20);
    while (line.size() < (8u << 20))
        line += "k=v token: abcdefg Bearer xyz a@b.cn ";
    const auto out = redact_text(line, no_home_rules());
    // The key rule still fires across the very long line, and no e-mail address is left anywhere
    // in it.
    EXPECT_NE(out.find("token: <redacted>"), std::string::npos);
    EXPECT_EQ(out.find("a@b.cn"), std::string::npos);
}

TEST(Redact, ManyThreadsAtFirstUse) {
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = redact("password=pw" + std::to_string(i)); });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, "password=<redacted>");
}

} // namespace
} // namespace bm
