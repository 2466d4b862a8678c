/*
 * Runs RtspClient against a scripted RtspServer over a real socket and checks both the bytes sent
 * and the signals that come back. A script turns each request into an answer, which may be
 * malformed, late, missing or followed by a close. Session ties one server to one client and
 * gathers the client's signals in lists and counters that the tests read. A test sets client
 * options, connects, waits for the set-up answer, then issues a command and waits for its answer
 * before judging state. The waits take running totals, so the numbers in a test grow from step to
 * step.
 */
#include "rtsp/rtspbinarydatadelegate.h"
#include "rtsp/rtspclient.h"
#include "rtspserver.h"
#include "support/wait.h"

#include <QIODevice>

#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// A client against a scripted server, with every signal recorded.
struct Session {
    // The script gets the request and an index, and its return value is what the server sends. The
    // slots capture this, so a Session has to stay where it was built.
    explicit Session(RtspServer::Script script = [](const QByteArray& r, int) { return happyAnswer(r); })
        : server(std::move(script)) {
        QObject::connect(&client, &RtspClient::asyncResponseProcessed, [this](bool ok) { answers.append(ok); });
        QObject::connect(&client, &RtspClient::rtspError, [this](RtspClient::Error e) { errors.append(e); });
        QObject::connect(&client, &RtspClient::doneSessionSetup, [this]() { ++setups; });
        QObject::connect(&client, &RtspClient::connectionTerminated, [this]() { ++terminations; });
        // The port shows up again in the expected SETUP request as client_port=5000.
        client.setClientPort(5000);
    }

    QByteArray uri() const { return server.url("/a.ts"); }
    bool connect() { return client.connect(QUrl(QString::fromLatin1(uri()))); }
    // n is the total since the Session was built, not the number of new answers. Set-up accounts
    // for the first, so the first command after establish() waits for 2.
    bool waitForAnswers(int n) {
        return waitFor([&] { return answers.size() >= n; });
    }
    bool waitForRequests(int n) {
        return waitFor([&] { return server.requests().size() >= n; });
    }
    // Connects and waits for the set-up to finish.
    void establish() {
        // A failed ASSERT returns from this helper only, which must therefore return void; the
        // calling test records the failure and runs on.
        ASSERT_TRUE(connect());
        ASSERT_TRUE(waitForAnswers(1));
        ASSERT_EQ(setups, 1);
    }

    RtspServer server;
    RtspClient client;
    QList<bool> answers;
    QList<RtspClient::Error> errors;
    // Counts on over reconnects: a second connect() on the same Session brings it to 2.
    int setups = 0;
    int terminations = 0;
};

// Builds the exact text of a request. Each header must bring its own CRLF; the blank line that
// ends the headers is added here, before the body.
QByteArray request(const QByteArray& line, const QByteArray& headers, const QByteArray& body = QByteArray()) {
    return line + " RTSP/1.0\r\n" + headers + "\r\n" + body;
}

} // namespace

TEST(RtspClient, SetUpAndCommandsGoOnTheWireExactly) {
    Session s([](const QByteArray& r, int) {
        RtspServer::Answer answer = happyAnswer(r);
        // Closing after TEARDOWN lets the end of the test check that an expected close raises no
        // error.
        answer.close = r.startsWith("TEARDOWN");
        return answer;
    });
    s.establish();
    EXPECT_DOUBLE_EQ(s.client.duration(), 60.0);

    ASSERT_TRUE(s.client.play(12.5, 1.0));
    // One command completes once even when it takes two requests: play() sends PLAY and then
    // GET_PARAMETER, yet adds a single answer.
    ASSERT_TRUE(s.waitForAnswers(2));
    EXPECT_DOUBLE_EQ(s.client.scale(), 1.0);
    EXPECT_GE(s.client.currentPosition(), 7.5);

    ASSERT_TRUE(s.client.setScale(2.0));
    ASSERT_TRUE(s.waitForAnswers(3));
    ASSERT_TRUE(s.client.pause());
    ASSERT_TRUE(s.waitForAnswers(4));
    EXPECT_DOUBLE_EQ(s.client.scale(), 0.0);
    ASSERT_TRUE(s.client.getPosition());
    ASSERT_TRUE(s.waitForAnswers(5));
    ASSERT_TRUE(s.client.teardown());
    // TEARDOWN is awaited by its request because it adds no answer. The total of ten is 3 for
    // set-up, 2 each for play and setScale, and 1 each for pause, getPosition and teardown.
    ASSERT_TRUE(s.waitForRequests(10));

    const QByteArray u = s.uri();
    // Compared byte for byte, so header order and the two spaces after Content-Type count. The
    // start 12.5 is written with three decimals as 12.500, setScale() sends a PLAY without Range,
    // and Content-Length 10 is the 8 letters of "position" plus CRLF.
    const QList<QByteArray> expected = {
        request("OPTIONS " + u, "User-Agent: Kestrel RTSP player\r\nCSeq: 1\r\n"),
        request("DESCRIBE " + u,
                "Accept: application/x-rtsp-mh, application/sdp\r\nUser-Agent: Kestrel RTSP player\r\nCSeq: 2\r\n"),
        request("SETUP " + u, "Transport: RAW/RAW/UDP;unicast;client_port=5000\r\nCSeq: 3\r\n"),
        request("PLAY " + u, "Session: s1\r\nScale: 1\r\nRange: npt=12.500\r\nCSeq: 4\r\n"),
        request("GET_PARAMETER " + u,
                "Session: s1\r\nCSeq: 5\r\nContent-Length: 10\r\nContent-Type:  text/parameters\r\n", "position\r\n"),
        request("PLAY " + u, "Session: s1\r\nScale: 2\r\nCSeq: 6\r\n"),
        request("GET_PARAMETER " + u,
                "Session: s1\r\nCSeq: 7\r\nContent-Length: 10\r\nContent-Type:  text/parameters\r\n", "position\r\n"),
        request("PAUSE " + u, "Session: s1\r\nCSeq: 8\r\n"),
        request("GET_PARAMETER " + u,
                "Session: s1\r\nCSeq: 9\r\nContent-Length: 10\r\nContent-Type:  text/parameters\r\n", "position\r\n"),
        request("TEARDOWN " + u, "Session: s1\r\nCSeq: 10\r\n"),
    };
    EXPECT_EQ(s.server.requests(), expected);
    EXPECT_EQ(s.answers, QList<bool>({true, true, true, true, true}));

    // The server's close after TEARDOWN is no error, and a second TEARDOWN sends nothing.
    ASSERT_TRUE(waitFor([&] { return !s.client.isConnected(); }));
    EXPECT_TRUE(s.client.teardown());
    EXPECT_EQ(s.server.requests().size(), 10);
    EXPECT_TRUE(s.errors.isEmpty());
}

TEST(RtspClient, DialectsAndUserAgentShapeTheRequests) {
    // One server dialect and the requests it must lead to. The methods leave out GET_PARAMETER,
    // and setupTail is the end of the SETUP headers without the closing blank line.
    struct Row {
        const char* name;
        const char* serverType;
        const char* agent;
        const char* publicMethods;
        QList<QByteArray> methods;
        QByteArray setupTail;
        QByteArray playRange;
    };
    // The CRLF or dash after 0.000 is what tells the two Range forms apart. In the last row no
    // DESCRIBE is sent, so SETUP moves up from CSeq 3 to CSeq 2. A custom agent is expected in
    // SETUP too, after CSeq.
    const Row rows[] = {
        {"generic",
         "norvale",
         "",
         "OPTIONS,DESCRIBE,SETUP",
         {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"},
         "CSeq: 3\r\n",
         "Range: npt=0.000\r\n"},
        {"kasenna, agent",
         "KASENNA",
         "Box/1",
         "OPTIONS, DESCRIBE",
         {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"},
         "CSeq: 3\r\nUser-Agent: Box/1\r\n",
         "Range: npt=0.000-\r\n"},
        {"no describe",
         "",
         "",
         "OPTIONS, describe, SETUP",
         {"OPTIONS", "SETUP", "PLAY"},
         "CSeq: 2\r\n",
         "Range: npt=0.000\r\n"},
    };
    for (const Row& row : rows) {
        const QByteArray publicLine = QByteArray("Public: ") + row.publicMethods + "\r\n";
        Session s([publicLine](const QByteArray& r, int) {
            if (r.startsWith("OPTIONS"))
                return RtspServer::Answer{reply(r, 200, publicLine)};
            return happyAnswer(r);
        });
        // Server type and agent have to be set before connecting, since the OPTIONS request
        // already carries the agent.
        s.client.setServerType(QString::fromLatin1(row.serverType));
        if (*row.agent)
            s.client.setUserAgent(QString::fromLatin1(row.agent));
        s.establish();
        ASSERT_TRUE(s.client.play(0.0, 1.0)) << row.name;
        ASSERT_TRUE(s.waitForAnswers(2)) << row.name;
        QList<QByteArray> methods = s.server.methods();
        // The position request that follows PLAY is not what this test compares, so it is taken
        // out of the method list.
        methods.removeAll("GET_PARAMETER");
        EXPECT_EQ(methods, row.methods) << row.name;
        const QList<QByteArray> sent = s.server.requests();
        const QByteArray options = sent.at(0);
        EXPECT_TRUE(options.contains(QByteArray("User-Agent: ") + (*row.agent ? row.agent : "Kestrel RTSP player")))
            << row.name;
        // Indexing the unfiltered list with the filtered size works because GET_PARAMETER comes
        // only after PLAY. With four methods SETUP is at 2 and PLAY at 3; with three they are at 1
        // and 2.
        const QByteArray setup = sent.at(row.methods.size() - 2);
        EXPECT_TRUE(setup.endsWith(row.setupTail + "\r\n")) << row.name << setup.constData();
        EXPECT_TRUE(sent.at(row.methods.size() - 1).contains(row.playRange)) << row.name;
    }
}

TEST(RtspClient, RefusedRepliesChangeNothingAndFailTheCommand) {
    Session s([](const QByteArray& r, int) {
        // The refused reply carries a session id and a scale on purpose: a client that read
        // headers before checking the status would take them over.
        if (r.startsWith("PLAY"))
            return RtspServer::Answer{reply(r, 404, "Session: other\r\nScale: 4\r\n")};
        if (r.startsWith("PAUSE"))
            return RtspServer::Answer{reply(r, 302, "Location: rtsp://127.0.0.1:1/x\r\n")};
        return happyAnswer(r);
    });
    s.establish();
    ASSERT_TRUE(s.client.play(30.0, 4.0));
    ASSERT_TRUE(s.waitForAnswers(2));
    EXPECT_EQ(s.answers.last(), false);
    EXPECT_EQ(s.errors, QList<RtspClient::Error>({RtspClient::AssetNotFound}));
    // Neither the requested scale 4 nor the one in the reply takes hold, and the position does not
    // move to 30.
    EXPECT_EQ(s.client.scale(), 0.0);
    EXPECT_DOUBLE_EQ(s.client.currentPosition(), 0.0);
    EXPECT_TRUE(s.client.isConnected());

    // Still in session: the next command goes out under the old id.
    ASSERT_TRUE(s.client.getPosition());
    ASSERT_TRUE(s.waitForAnswers(3));
    EXPECT_TRUE(s.server.requests().last().contains("Session: s1\r\n"));

    // Unlike the 404, a 302 in reply to a command ends the connection, so the play() below is
    // turned down at once.
    ASSERT_TRUE(s.client.pause());
    ASSERT_TRUE(s.waitForAnswers(4));
    EXPECT_EQ(s.answers.last(), false);
    EXPECT_EQ(s.errors.last(), RtspClient::ProtocolFailure);
    EXPECT_FALSE(s.client.isConnected());
    EXPECT_FALSE(s.client.play(0, 1));
}

TEST(RtspClient, SetUpFailuresAreReported) {
    struct Row {
        const char* name;
        QByteArray describeReply; // headers after the status line, or a raw reply when it starts with "RTSP"
        // Used only when describeReply is a list of headers; the raw replies carry their own
        // status line and leave this at 0.
        int code;
        RtspClient::Error error;
        const char* logged = ""; // a text the log names
    };
    // The first five rows are well-formed replies with a status that ends the set-up; the last
    // three are replies the client cannot parse or will not wait for, and they end in
    // ConnectionClosed. The "moved" row has an rtsp Location and still fails, because it comes
    // with 302, whereas the redirects followed in the next test use 300.
    const Row rows[] = {
        {"not found", "", 404, RtspClient::AssetNotFound},
        {"authentication asked", "WWW-Authenticate: Basic realm=\"vod\"\r\n", 401, RtspClient::ProtocolFailure,
         "requires authentication"},
        {"redirect without location", "", 300, RtspClient::ProtocolFailure},
        {"moved", "Location: rtsp://127.0.0.1:1/x\r\n", 302, RtspClient::ProtocolFailure},
        {"redirect elsewhere than rtsp", "Location: http://127.0.0.1/x\r\n", 300, RtspClient::ProtocolFailure},
        {"status code not a number", "RTSP/1.0 2xx OK\r\n\r\n", 0, RtspClient::ConnectionClosed},
        {"body too big to await", "RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n", 0,
         RtspClient::ConnectionClosed},
        {"header without end", "RTSP/1.0 200 OK\r\n" + QByteArray(2000, 'x'), 0, RtspClient::ConnectionClosed},
    };
    for (const Row& row : rows) {
        Session s([&row](const QByteArray& r, int) {
            if (!r.startsWith("DESCRIBE"))
                return happyAnswer(r);
            if (row.describeReply.startsWith("RTSP"))
                return RtspServer::Answer{row.describeReply};
            return RtspServer::Answer{reply(r, row.code, row.describeReply)};
        });
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.connect());
        // The result is kept and asserted only after the capture has been taken back, so that a
        // timeout here does not leave stderr captured. Google Test allows one stderr capture at a
        // time.
        const bool reported = waitFor([&] { return !s.errors.isEmpty(); });
        fflush(stderr);
        const std::string out = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reported) << row.name;
        EXPECT_NE(out.find(row.logged), std::string::npos) << row.name;
        EXPECT_EQ(s.errors.first(), row.error) << row.name;
        EXPECT_EQ(s.client.lastError(), row.error) << row.name;
        EXPECT_EQ(s.setups, 0) << row.name;
        EXPECT_FALSE(s.client.isConnected()) << row.name;
    }
}

TEST(RtspClient, RedirectsAreFollowedButNotForEver) {
    // Server a sends to b, b to a: each is followed until the chain is plainly a loop.
    RtspServer* other = nullptr;
    // Captures the pointer by reference because the second server does not exist yet. It must be
    // set before the first request arrives.
    RtspServer first([&other](const QByteArray& r, int) {
        return RtspServer::Answer{reply(r, 300, "Location: " + other->url("/b.ts") + "\r\n")};
    });
    RtspServer second([&first](const QByteArray& r, int) {
        return RtspServer::Answer{reply(r, 300, "Location: " + first.url("/a.ts") + "\r\n")};
    });
    other = &second;
    RtspClient client;
    QList<RtspClient::Error> errors;
    QObject::connect(&client, &RtspClient::rtspError, [&](RtspClient::Error e) { errors.append(e); });
    ASSERT_TRUE(client.connect(QUrl(QString::fromLatin1(first.url("/a.ts")))));
    ASSERT_TRUE(waitFor([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QList<RtspClient::Error>({RtspClient::RedirectionLoop}));
    // The first connection plus ten followed redirects make 11; the redirect received on the
    // eleventh is reported as a loop instead of being followed.
    EXPECT_EQ(first.connections() + second.connections(), 11);

    // A redirect to another server that plays ends in a session there.
    Session target;
    RtspServer redirecting([&target](const QByteArray& r, int) {
        return RtspServer::Answer{reply(r, 300, "Location: " + target.uri() + "\r\n")};
    });
    // Connects through the client itself, since Session::connect() would go straight to the
    // target's own server and skip the redirect.
    ASSERT_TRUE(target.client.connect(QUrl(QString::fromLatin1(redirecting.url("/a.ts")))));
    ASSERT_TRUE(target.waitForAnswers(1));
    EXPECT_EQ(target.setups, 1);
    // After the redirect the client's URL is the new address, not the one passed to connect().
    EXPECT_EQ(target.client.url().toString(), QString::fromLatin1(target.uri()));
}

TEST(RtspClient, KeepAliveNeverOverlapsACommand) {
    // Replies to GET_PARAMETER come late, so that commands and keep-alives meet.
    Session s([](const QByteArray& r, int) {
        RtspServer::Answer answer = happyAnswer(r);
        if (r.startsWith("GET_PARAMETER") || r.startsWith("PLAY"))
            answer.dripMs = 2;
        return answer;
    });
    s.establish();
    ASSERT_TRUE(s.client.play(0.0, 1.0));
    ASSERT_TRUE(s.waitForAnswers(2));
    // A one-second keep-alive, then a command while the keep-alive is awaited.
    s.client.onKeepAliveTimer();
    // Accepted while the keep-alive's reply is still due; the PLAY has to go out after that
    // request and not be lost.
    ASSERT_TRUE(s.client.setScale(2.0));
    s.client.onKeepAliveTimer(); // while the keep-alive is in flight: nothing more goes out
    ASSERT_TRUE(s.waitForAnswers(3));
    // Set-up, play and setScale make three; the keep-alive's reply completes no command and adds
    // none.
    EXPECT_EQ(s.answers, QList<bool>({true, true, true}));

    const QList<QByteArray> methods = s.server.methods();
    // The first GET_PARAMETER belongs to play(), the second is the keep-alive and the last belongs
    // to setScale(). Had the second timer call sent anything, there would be a ninth entry.
    EXPECT_EQ(methods, QList<QByteArray>({"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "GET_PARAMETER", "GET_PARAMETER",
                                          "PLAY", "GET_PARAMETER"}));
    // CSeq runs on over keep-alives.
    EXPECT_TRUE(s.server.requests().last().contains("CSeq: 8\r\n"));
}

TEST(RtspClient, ShortSessionTimeoutShortensTheKeepAlive) {
    Session s([](const QByteArray& r, int) {
        if (r.startsWith("SETUP"))
            return RtspServer::Answer{reply(r, 200, "Session: s1;timeout=2\r\n")};
        return happyAnswer(r);
    });
    s.establish();
    ASSERT_TRUE(s.client.play(0.0, 1.0));
    ASSERT_TRUE(s.waitForAnswers(2));
    // Half of the two seconds the server grants: a keep-alive comes within them.
    ASSERT_TRUE(s.waitForRequests(6));
    EXPECT_EQ(s.server.methods().last(), "GET_PARAMETER");
    EXPECT_EQ(s.answers.size(), 2);
}

TEST(RtspClient, ReplyTimeoutAndServerCloseAreReported) {
    Session s([](const QByteArray& r, int) {
        // An answer with no bytes and no close leaves the client waiting with the connection open,
        // which is what separates a reply timeout from a closed connection.
        if (r.startsWith("PAUSE"))
            return RtspServer::Answer{};
        if (r.startsWith("GET_PARAMETER"))
            return RtspServer::Answer{QByteArray(), true};
        return happyAnswer(r);
    });
    s.establish();
    // Shortened only after establish(), so the limit applies to PAUSE and not to the set-up
    // requests.
    s.client.setReplyTimeoutInterval(200);
    ASSERT_TRUE(s.client.pause());
    ASSERT_TRUE(waitFor([&] { return !s.errors.isEmpty(); }));
    EXPECT_EQ(s.errors.first(), RtspClient::ReplyTimeout);
    // A missed reply is reported but does not drop the connection.
    EXPECT_TRUE(s.client.isConnected());

    s.client.setReplyTimeoutInterval(0);
    s.client.onKeepAliveTimer(); // a request is still awaited: no keep-alive
    EXPECT_EQ(s.server.methods().last(), "PAUSE");
}

namespace {

// Takes interleaved media off the socket and keeps it.
class Receiver : public RTSPBinaryDataDelegate {
public:
    bool processRtspBinaryData(QIODevice* device, int count) override {
        // Appending gives the same result whether a block is handed over in one call or in
        // several.
        data += device->read(count);
        return true;
    }
    // Together with the count of finished blocks, the lengths show that each start has its end,
    // even for a block without data.
    bool onStartChunkRead(int length) override {
        lengths.append(length);
        return true;
    }
    void onFinishChunkRead() override { ++finished; }

    QByteArray data;
    QList<int> lengths;
    int finished = 0;
};

// Builds an interleaved frame: a dollar sign, channel 0, the length as two bytes with the high one
// first, then the data. A length of 376 is 0x0178, so its bytes are 01 and 78. The prefix needs
// its explicit size because of the zero byte, and the length has to fit in 16 bits.
QByteArray block(int length, char fill) {
    return QByteArray("$\0", 2) + char(length >> 8) + char(length & 0xff) + QByteArray(length, fill);
}

} // namespace

TEST(RtspClient, InterleavedBlocksAndRepliesSplitAnywhereReadTheSame) {
    for (const int drip : {-1, 0}) {
        // Declared before the Session, so that it outlives the client that is given its address.
        Receiver receiver;
        Session s([drip](const QByteArray& r, int) {
            RtspServer::Answer answer = happyAnswer(r);
            // The first frame announces 0xbd, or 189 bytes, one more than a 188-byte transport
            // stream packet, and the second is on channel 1. Neither may reach the delegate, and
            // the reader has to find the next real frame after them. The explicit sizes keep the
            // zero bytes in the literals.
            if (r.startsWith("PLAY")) {
                // Garbage, a bad block size, a foreign channel, media, an empty block, then the reply.
                answer.bytes = QByteArray("xy$\0\0\xbd", 6) + QByteArray("$\x01\0\0", 4) + block(188, 'a') +
                               block(0, 0) + block(376, 'b') + answer.bytes;
                answer.dripMs = drip;
            }
            return answer;
        });
        s.client.setBinaryDelegate(&receiver);
        s.establish();
        ASSERT_TRUE(s.client.play(0.0, 1.0));
        ASSERT_TRUE(s.waitForAnswers(2)) << drip;
        EXPECT_EQ(receiver.data, QByteArray(188, 'a') + QByteArray(376, 'b')) << drip;
        // The empty block is reported with length 0 and also finished, hence three entries and
        // three finishes for two blocks with data.
        EXPECT_EQ(receiver.lengths, QList<int>({188, 0, 376})) << drip;
        EXPECT_EQ(receiver.finished, 3) << drip;
        EXPECT_EQ(s.answers, QList<bool>({true, true})) << drip;
    }
}

TEST(RtspClient, AReplyEndingInItsLastBytesIsNotLeftWaiting) {
    // The reply ends with a body of 2 bytes that arrive on their own after a pause.
    Session s([](const QByteArray& r, int) {
        if (!r.startsWith("GET_PARAMETER"))
            return happyAnswer(r);
        // Nothing follows the two bytes of "ok". A reader that held out for the four bytes of a
        // frame header would never complete this reply.
        return RtspServer::Answer{reply(r, 200, "Session: s1\r\n", "ok"), false, 1};
    });
    s.establish();
    ASSERT_TRUE(s.client.getPosition());
    ASSERT_TRUE(s.waitForAnswers(2));
    EXPECT_EQ(s.answers.last(), true);
}

TEST(RtspClient, UnaskedMessagesAreDropped) {
    Session s;
    s.establish();
    // CSeq 99 matches no request that was sent, and no binary delegate is set to take the media
    // block pushed after it.
    s.server.push("RTSP/1.0 200 OK\r\nCSeq: 99\r\nScale: 8\r\n\r\n");
    s.server.push(block(188, 'z'));
    // The reply to this request comes behind the pushed bytes in the same stream, so once it is
    // answered the client has read past them. Exactly two answers then show that the stray reply
    // completed nothing.
    ASSERT_TRUE(s.client.getPosition());
    ASSERT_TRUE(s.waitForAnswers(2));
    EXPECT_EQ(s.answers, QList<bool>({true, true}));
    EXPECT_TRUE(s.errors.isEmpty());
    EXPECT_TRUE(s.client.isConnected());
}

TEST(RtspClient, ANewConnectionStartsAtAMessageBoundary) {
    // The first connection breaks in the middle of a block; the second must read its OPTIONS reply as a reply.
    Session s([](const QByteArray& r, int index) {
        RtspServer::Answer answer = happyAnswer(r);
        if (r.startsWith("PLAY") && index < 6) {
            // The frame header announces 1880 bytes, but only 500 are sent: 4 of header and 496 of
            // media. A client that kept the remaining 1384 as still due would swallow the next
            // connection's replies as media.
            answer.bytes = block(188 * 10, 'm').left(500);
            answer.close = true;
        }
        return answer;
    });
    s.establish();
    ASSERT_TRUE(s.client.play(0.0, 1.0));
    ASSERT_TRUE(waitFor([&] { return !s.errors.isEmpty(); }));
    EXPECT_EQ(s.errors.first(), RtspClient::ConnectionClosed);
    ASSERT_TRUE(s.connect());
    // Waits on set-ups rather than answers, because the interrupted play() may have added an
    // answer of its own.
    ASSERT_TRUE(waitFor([&] { return s.setups == 2; }));
    EXPECT_TRUE(s.server.requests().last().startsWith("SETUP"));
    // Third from the end is the OPTIONS of the second connection; numbering starts again at 1
    // there.
    EXPECT_TRUE(s.server.requests().at(s.server.requests().size() - 3).contains("CSeq: 1\r\n"));
}

TEST(RtspClient, PauseLiveWaitPausesAndTheTickResumes) {
    // A pause-live asset played backward at -8: the server is far behind where the clock stands, so the client
    // pauses until the local position has caught up, then resumes there on its own.
    int positions = 0;
    // Only the first GET_PARAMETER reports a position, the one play() sends. The counter moves for
    // GET_PARAMETER alone, as the method is tested before the increment.
    Session s([&positions](const QByteArray& r, int) {
        if (r.startsWith("DESCRIBE"))
            return RtspServer::Answer{
                reply(r, 200, QByteArray(), "<MediaDescription>\r\nMediaType=pauselive\r\nTrickSpeeds=8\r\n")};
        if (r.startsWith("GET_PARAMETER") && positions++ == 0)
            return RtspServer::Answer{reply(r, 200, "Session: s1\r\n", "position: -100\r\n")};
        if (r.startsWith("GET_PARAMETER"))
            return RtspServer::Answer{reply(r, 200, "Session: s1\r\n")};
        return happyAnswer(r);
    });
    s.client.setUseRTCForPosition(true);
    s.establish();
    EXPECT_NE(s.client.isPauseLive(), 0.0);
    // The single TrickSpeeds value 8 stands for both directions.
    EXPECT_EQ(s.client.supportedSpeeds(), QSet<int>({8, -8}));

    ASSERT_TRUE(s.client.play(-10.0, -8.0));
    ASSERT_TRUE(s.waitForAnswers(2));
    // Skips the three set-up requests. The PAUSE is the client's own and is already sent by the
    // time play() is answered.
    EXPECT_EQ(s.server.methods().mid(3), QList<QByteArray>({"PLAY", "GET_PARAMETER", "PAUSE"}));
    // 90 s to catch up at nine seconds per second.
    EXPECT_NEAR(s.client.debug_pauseLiveTimerInterval(), 10000, 100);
    // During this wait the scale still reads as the requested one, whereas after a pause() by the
    // user it reads 0.
    EXPECT_DOUBLE_EQ(s.client.scale(), -8.0);

    // The tick resumes at the local position; its own answers reach nobody.
    s.client.onPauseLiveTimer();
    ASSERT_TRUE(s.waitForRequests(8));
    ASSERT_TRUE(waitFor([&] { return s.client.scale() == -8.0 && s.server.requests().size() == 8; }));
    EXPECT_TRUE(s.server.requests().at(6).startsWith("PLAY"));
    EXPECT_TRUE(s.server.requests().at(6).contains("Scale: -8\r\n"));
    EXPECT_EQ(s.answers.size(), 2);

    // A command after the tick's requests is answered as usual.
    ASSERT_TRUE(s.client.getPosition());
    ASSERT_TRUE(s.waitForAnswers(3));
}

TEST(RtspClient, AKeepAliveThatFindsTheServerBehindWaitsQuietly) {
    int positions = 0;
    Session s([&positions](const QByteArray& r, int) {
        if (r.startsWith("DESCRIBE"))
            return RtspServer::Answer{reply(r, 200, QByteArray(), "<MediaDescription>\r\nMediaType=pauselive\r\n")};
        // Here it is the second GET_PARAMETER, the keep-alive's, that reports the server behind;
        // the first has no position, so play() completes without a wait. The position comes as a
        // header this time, not in the body.
        if (r.startsWith("GET_PARAMETER") && positions++ == 1)
            return RtspServer::Answer{reply(r, 200, "Session: s1\r\nposition: -100\r\n")};
        if (r.startsWith("GET_PARAMETER"))
            return RtspServer::Answer{reply(r, 200, "Session: s1\r\n")};
        return happyAnswer(r);
    });
    s.client.setUseRTCForPosition(true);
    s.establish();
    ASSERT_TRUE(s.client.play(-10.0, -8.0));
    ASSERT_TRUE(s.waitForAnswers(2));

    // The keep-alive's answer starts a wait; the pause it sends is the client's own and completes no command.
    s.client.onKeepAliveTimer();
    ASSERT_TRUE(s.waitForRequests(7));
    EXPECT_EQ(s.server.methods().mid(3), QList<QByteArray>({"PLAY", "GET_PARAMETER", "GET_PARAMETER", "PAUSE"}));
    // A running interval shows that the keep-alive's reply has been handled and the wait has
    // begun.
    ASSERT_TRUE(waitFor([&] { return s.client.debug_pauseLiveTimerInterval() > 0; }));
    ASSERT_TRUE(s.client.getPosition());
    ASSERT_TRUE(s.waitForAnswers(3));
    // The third answer is that of getPosition(). Had the client's own PAUSE counted as a command,
    // there would be one more.
    EXPECT_EQ(s.answers, QList<bool>({true, true, true}));
}

// The user and password of the URL go neither into the request lines, which servers and proxies log, nor into
// the log.
TEST(RtspClient, TheRequestUriIsTheEncodedUrlWithoutCredentialsAndLogsHideThem) {
    Session s;
    // The escapes are ones that decoding would spoil: %3F would turn into a plain question mark
    // and %251 into %1. The request must carry them just as written.
    const QByteArray uri = "rtsp://127.0.0.1:" + QByteArray::number(s.server.port()) + "/a%20b/caf%C3%A9?x=%3F&y=%251";
    testing::internal::CaptureStdout();
    // The credentials are added only to the URL given to the client, so uri remains the text
    // expected on the wire.
    ASSERT_TRUE(s.client.connect(QUrl(QString::fromLatin1(uri).replace("rtsp://", "rtsp://user:secret@"))));
    ASSERT_TRUE(s.waitForAnswers(1));
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(s.server.requests().first().startsWith("OPTIONS " + uri + " RTSP/1.0\r\n"))
        << s.server.requests().first().constData();
    // Checks a later request as well, as OPTIONS alone would not show that the whole set-up uses
    // the same URI.
    EXPECT_TRUE(s.server.requests().at(2).startsWith("SETUP " + uri + " RTSP/1.0\r\n"));
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

TEST(RtspClient, CommandsNeedAnEstablishedSession) {
    // No server is involved: each command has to be turned down from the client's own state.
    // teardown() still returns true, since there is no session to end, and connect() refuses a URL
    // whose scheme is not rtsp.
    RtspClient client;
    EXPECT_FALSE(client.play(0, 1));
    EXPECT_FALSE(client.setScale(2));
    EXPECT_FALSE(client.pause());
    EXPECT_FALSE(client.getPosition());
    EXPECT_FALSE(client.setup());
    EXPECT_TRUE(client.teardown());
    EXPECT_FALSE(client.connect(QUrl("http://127.0.0.1/a")));
}
