/*
 * Checks how RTSP headers are parsed, edited, written and logged. The pair handling that requests
 * and responses share is tested first, through a small subclass without a first line. The request
 * and status lines follow, each with accepted and refused forms. The last test captures standard
 * output to see how the log printers prefix lines and treat a password in the address.
 */
#include "core/log.h"
#include "rtsp/rtspheader.h"

#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

using Pairs = QList<QPair<QString, QString>>;

// Adds only the two version numbers, so header lines can be parsed and printed with no request or
// status line in front.
class Plain : public RtspHeader {
public:
    using RtspHeader::RtspHeader;
    int majorVersion() const override { return 1; }
    int minorVersion() const override { return 0; }
};

// Lets the pair lists stand inside the EXPECT macros: the preprocessor would split a bare braced
// list at its commas, but not one inside a call's parentheses.
Pairs pairs(std::initializer_list<QPair<QString, QString>> list) {
    return Pairs(list);
}

} // namespace

TEST(RtspHeader, ParsesLinesFoldsContinuationsAndStopsAtARefusedLine) {
    struct Row {
        const char* name;
        QString text;
        bool valid;
        Pairs values;
    };
    // A line that begins with a blank continues the value before it. Both parts are trimmed and
    // joined by one space, so "one" and " \ttwo  " give "one two".
    const Row rows[] = {
        {"empty", "", true, {}},
        {"only blanks and breaks", " \r\n\r\n \n", true, {}},
        {"crlf", "A: 1\r\nB:2\r\n", true, pairs({{"A", "1"}, {"B", "2"}})},
        {"lf alone, stray cr trimmed", "A: 1\nB: 2\r\nC: 3\n", true, pairs({{"A", "1"}, {"B", "2"}, {"C", "3"}})},
        {"folded value", "A: one\r\n \ttwo  \r\nB: 3", true, pairs({{"A", "one two"}, {"B", "3"}})},
        {"refused line keeps earlier pairs", "A: 1\nno colon\nB: 2", false, pairs({{"A", "1"}})},
        {"empty key and value", ":\nK:", true, pairs({{"", ""}, {"K", ""}})},
        {"colon in value", "Range: npt=0:00-", true, pairs({{"Range", "npt=0:00-"}})},
    };
    for (const Row& row : rows) {
        Plain header;
        EXPECT_EQ(header.parse(row.text), row.valid) << row.name;
        EXPECT_EQ(header.isValid(), row.valid) << row.name;
        EXPECT_EQ(header.values(), row.values) << row.name;
    }
}

TEST(RtspHeader, LookupsIgnoreCaseAndTouchOnlyWhatTheyName) {
    Plain header;
    header.addValue("Session", "a");
    header.addValue("CSeq", "1");
    header.addValue("SESSION", "b");
    EXPECT_EQ(header.value("session"), "a");
    // Null, not just empty, is how a caller tells a missing key from a key without a value.
    EXPECT_TRUE(header.value("missing").isNull());
    EXPECT_EQ(header.allValues("session"), QStringList({"a", "b"}));
    // Session was added under two spellings but is listed once, in the spelling that came first.
    EXPECT_EQ(header.keys(), QStringList({"Session", "CSeq"}));
    EXPECT_TRUE(header.hasKey("cseq"));

    header.setValue("sEssion", "c");
    // Only the first match changes. It keeps its place and its stored spelling, and the later
    // SESSION entry stays.
    EXPECT_EQ(header.values(), pairs({{"Session", "c"}, {"CSeq", "1"}, {"SESSION", "b"}}));
    header.setValue("Scale", "2");
    EXPECT_EQ(header.values().last(), qMakePair(QString("Scale"), QString("2")));

    header.removeValue("session");
    // removeValue() took the first match, "c", and left the second.
    EXPECT_EQ(header.allValues("session"), QStringList({"b"}));
    header.addValue("session", "d");
    header.removeAllValues("Session");
    EXPECT_EQ(header.keys(), QStringList({"CSeq", "Scale"}));
}

TEST(RtspHeader, ContentLengthAndType) {
    Plain header;
    EXPECT_FALSE(header.hasContentLength());
    // Zero also stands for a length that can't be read, so only hasContentLength() shows whether
    // the key is there.
    EXPECT_EQ(header.contentLength(), 0u);
    EXPECT_TRUE(header.contentType().isNull());
    header.setContentLength(42);
    header.setContentType("application/sdp");
    // The setters write lower-case keys, and the pairs come out in the order they were added, with
    // no blank line at the end.
    EXPECT_EQ(header.toString(), "content-length: 42\r\ncontent-type: application/sdp\r\n");
    EXPECT_EQ(header.contentLength(), 42u);

    for (const char* bad : {"12x", "-3", "", "1.5"}) {
        // The different case still finds the entry set above, so each bad value replaces the last
        // one instead of being added behind it.
        header.setValue("Content-Length", bad);
        EXPECT_EQ(header.contentLength(), 0u) << bad;
    }
    header.setValue("Content-Type", " text/parameters ; charset=x");
    EXPECT_EQ(header.contentType(), "text/parameters");

    header.setValid(false);
    EXPECT_EQ(header.toString(), "");
}

TEST(RtspRequestHeader, WritesTheRequestAsItStands) {
    // The percent signs must pass through untouched. "%1" is also a QString::arg() placeholder, so
    // text built with chained arg() calls could have it filled in by a later argument.
    RtspRequestHeader request("DESCRIBE", "rtsp://h/a%3Fb%20c?x=%1", 1, 0);
    request.addValue("CSeq", "2");
    request.addValue("Accept", "application/sdp");
    EXPECT_EQ(request.toString(),
              "DESCRIBE rtsp://h/a%3Fb%20c?x=%1 RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");

    const RtspRequestHeader copy = request;
    EXPECT_EQ(copy.toString(), request.toString());

    RtspRequestHeader empty;
    EXPECT_FALSE(empty.isValid());
    // Unlike the plain header above, an invalid request still prints its line, with empty words
    // and version 0.0.
    EXPECT_EQ(empty.toString(), "  RTSP/0.0\r\n\r\n");
    empty.setRequest("OPTIONS", "*", 1, 0);
    EXPECT_TRUE(empty.isValid());
}

TEST(RtspRequestHeader, ParsesTheRequestLine) {
    // Runs of blanks count as one, and whatever follows the minor version digit is ignored, as is
    // a fourth word.
    RtspRequestHeader good("PLAY  rtsp://h/a   RTSP/1.0xyz extra\r\nCSeq: 4\r\n\r\n");
    EXPECT_TRUE(good.isValid());
    EXPECT_EQ(good.method(), "PLAY");
    EXPECT_EQ(good.path(), "rtsp://h/a");
    EXPECT_EQ(good.majorVersion(), 1);
    EXPECT_EQ(good.minorVersion(), 0);
    EXPECT_EQ(good.value("cseq"), "4");

    for (const char* bad :
         {"PLAY rtsp://h/a", "PLAY rtsp://h/a HTTP/1.0", "PLAY rtsp://h/a RTSP/1", "PLAY x RTSP/a.0"}) {
        RtspRequestHeader request(bad);
        EXPECT_FALSE(request.isValid()) << bad;
        // The method is read before the line is refused, so it stays available for a report.
        EXPECT_EQ(request.method(), "PLAY") << bad;
    }
}

TEST(RtspResponseHeader, ParsesTheStatusLine) {
    struct Row {
        const char* text;
        bool valid;
        int code;
        const char* reason;
    };
    // The words of the reason are joined by single spaces. When the status line has no reason, a
    // next line without a colon is taken as one.
    const Row rows[] = {
        {"RTSP/1.0 200 OK", true, 200, "OK"},
        {"RTSP/1.0   454   Session   Not  Found", true, 454, "Session Not Found"},
        {"RTSP/1.0 200", true, 200, ""},
        {"RTSP/1.0 200\r\nNo Reason Given Here\r\nCSeq: 1", true, 200, "No Reason Given Here"},
        {"RTSP/1.0  ", false, 0, ""},
        {"HTTP/1.0 200 OK", false, 0, ""},
        {"RTSP/1.0x200 OK", false, 0, ""},
        {"RTSP/1.0 2xx OK", false, 0, ""},
        {"RTSP/1.0 OK 200", false, 0, ""},
    };
    for (const Row& row : rows) {
        RtspResponseHeader reply(QString::fromLatin1(row.text));
        EXPECT_EQ(reply.isValid(), row.valid) << row.text;
        if (!row.valid)
            continue;
        EXPECT_EQ(reply.statusCode(), row.code) << row.text;
        EXPECT_EQ(reply.reasonPhrase(), row.reason) << row.text;
        EXPECT_EQ(reply.majorVersion(), 1);
    }
    RtspResponseHeader withReason("RTSP/1.0 200\r\nNo Reason\r\nCSeq: 1");
    // The line used as the reason is consumed. Left among the header lines it would be refused for
    // its missing colon, and CSeq after it would be lost.
    EXPECT_EQ(withReason.values(), pairs({{"CSeq", "1"}}));

    RtspResponseHeader made;
    EXPECT_FALSE(made.isValid());
    made.setStatusLine(404, "Not Found", 1, 0);
    made.addValue("CSeq", "3");
    EXPECT_EQ(made.toString(), "RTSP/1.0 404 Not Found\r\nCSeq: 3\r\n\r\n");
    RtspResponseHeader copy;
    copy = made;
    EXPECT_EQ(copy.statusCode(), 404);
    EXPECT_EQ(copy.toString(), made.toString());
}

TEST(RtspHeader, PrintersWriteEveryLineWithItsPrefixAndHideThePassword) {
    RtspRequestHeader request("SETUP", "rtsp://user:secret@h/a", 1, 0);
    request.addValue("CSeq", "3");
    RtspResponseHeader reply("RTSP/1.0 200 OK\r\nSession: 7");

    testing::internal::CaptureStdout();
    KLOG(Info, Rtsp) << request << "end";
    KLOG(Info, Rtsp) << reply << "done";
    fflush(stdout);
    const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_FALSE(out.contains("secret")) << out.toStdString();
    // The user name stays and only the password goes. The blank line that ends the header gets the
    // prefix too, so text streamed after it starts on a prefixed line.
    EXPECT_TRUE(out.contains("Q: SETUP rtsp://user@h/a RTSP/1.0\nQ: CSeq: 3\nQ:  end")) << out.toStdString();
    EXPECT_TRUE(out.contains("A: RTSP/1.0 200 OK\nA: Session: 7\nA:  done")) << out.toStdString();
}
