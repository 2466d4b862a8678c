// The Widevine manager and its host over the clear-key test module: key requests carried by the application's
// delegate, the session cache, abort, provisioning with the certificate kept between runs, and the common-encryption
// cross-check of a file that ffmpeg encrypted, sample by sample, against its clear twin.
#include "cas/casclientsimpl.h"
#include "cas/widevine.h"
#include "cas/widevinehost.h"
#include "cas/widevinemodule.h"
#include "cas/widevinesampledecrypter.h"
#include "cdmtesting.h"
#include "mp4/movie.h"
#include "support/board.h"
#include "support/media.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

using Kestrel::Settings;
using Kestrel::Widevine;
using Kestrel::WidevineHost_v1;

namespace {

using namespace CdmTesting;

int request(const QByteArray& pssh) {
    return Widevine::instance()->requestKeys(QStringLiteral("video/mp4"),
                                             reinterpret_cast<const unsigned char*>(pssh.constData()), pssh.size());
}

} // namespace

TEST(WidevineHost, KeepsMessagesErrorsStringsAndBuffersWithinBounds) {
    WidevineHost_v1 host;
    EXPECT_EQ(WidevineHost_v1::GetCdmHost(1001, &host), nullptr);
    EXPECT_EQ(WidevineHost_v1::GetCdmHost(1002, &host), &host);

    host.SendKeyMessage("s1", 2, "first", 5, "", 0);
    host.SendKeyMessage("s2", 2, "sec\0nd", 6, "", 0);
    EXPECT_EQ(host.GetLastKeyMessage().message, std::string("sec\0nd", 6));
    EXPECT_TRUE(host.GetLastKeyMessage().message.empty());
    EXPECT_EQ(host.GetKeyMessage(0).message, "first");
    EXPECT_TRUE(host.GetKeyMessage(7).message.empty());
    host.SendKeyMessage("s3", 2, "third", 5, "", 0);
    host.ClearAllKeyMessages();
    EXPECT_TRUE(host.GetLastKeyMessage().sessionId.empty());
    EXPECT_EQ(host.GetLastKeyError().errorCode, cdm::kUnknownError);
    EXPECT_EQ(host.GetKeyError(-1).systemCode, 0u);

    std::string value = "x";
    host.GetPlatformString("never", &value);
    EXPECT_TRUE(value.empty());
    host.SetPlatformString("never", "now");
    host.GetPlatformString("never", &value);
    EXPECT_EQ(value, "now");

    const double before = host.GetCurrentWallTimeInSeconds();
    host.SetTimer(500, nullptr);
    int context = 0;
    host.SetTimer(100, &context);
    EXPECT_EQ(host.timers().front().context, &context);
    EXPECT_GE(host.timers().front().expiry, before + 0.1);

    EXPECT_EQ(host.Allocate(-1), nullptr);
    cdm::Buffer* buffer = host.Allocate(8);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Size(), 0);
    buffer->SetSize(100);
    EXPECT_EQ(buffer->Size(), 8);
    Kestrel::WidevineDecryptedBlock block;
    block.SetDecryptedBuffer(buffer);
    block.SetDecryptedBuffer(nullptr); // frees it; ASan tells a leak or a double free
    EXPECT_EQ(block.DecryptedBuffer(), nullptr);
}

namespace {

// The slot of a virtual operation in its class's table: the member pointer holds one more than the slot's byte offset.
template <typename Member>
std::ptrdiff_t slotOf(Member member) {
    static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t), "a member pointer is an offset and an adjustment");
    std::ptrdiff_t offset = 0;
    std::memcpy(&offset, &member, sizeof offset);
    return (offset - 1) / std::ptrdiff_t(sizeof(void*));
}

} // namespace

TEST(WidevineModuleInterface, OperationsSitInTheModulesSlots) {
    using Module = cdm::ContentDecryptionModule_1;
    EXPECT_EQ(slotOf(&Module::GenerateKeyRequest), 0);
    EXPECT_EQ(slotOf(&Module::AddKey), 1);
    EXPECT_EQ(slotOf(&Module::IsKeyValid), 2);
    EXPECT_EQ(slotOf(&Module::CancelKeyRequest), 3);
    EXPECT_EQ(slotOf(&Module::Decrypt), 5);
    EXPECT_EQ(slotOf(&Module::Destroy), 8);
    EXPECT_EQ(slotOf(&Module::GetProvisioningRequest), 9);
    EXPECT_EQ(slotOf(&Module::HandleProvisioningResponse), 10);
}

class WidevineManager : public NewKeyManager {};

TEST_F(WidevineManager, WithoutModuleInitFailsAndNothingDecrypts) {
    qunsetenv("KESTREL_WIDEVINE_CDM");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Widevine::instance()->init({}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no content decryption module"), std::string::npos);
    EXPECT_EQ(request(psshFor({kKeyId})), -1);
    Widevine::SampleBuffer sample;
    QByteArray out;
    EXPECT_FALSE(Widevine::instance()->decrypt(sample, &out));
}

TEST_F(WidevineManager, StartsFromTheSettingsAsClientType6) {
    Kestrel::installCasClients();
    qunsetenv("KESTREL_WIDEVINE_CDM");
    EXPECT_FALSE(Settings::instance()->initCas(Settings::CasWidevine, {}));
    useClearKeyModule();
    auto* delegate = new LicenceDelegate;
    Settings::instance()->initCasDelegate(Settings::CasWidevine, delegate);
    EXPECT_TRUE(Settings::instance()->initCas(Settings::CasWidevine, {}));
    EXPECT_EQ(request(psshFor({kKeyId})), 0);
    EXPECT_EQ(delegate->count(0), 1);
}

TEST_F(WidevineManager, OneLicenceExchangePerBoxThroughTheDelegate) {
    useClearKeyModule();
    Widevine* manager = Widevine::instance();
    std::atomic<int> alive{0};
    auto* delegate = new LicenceDelegate(&alive);
    manager->setDelegate(delegate);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(manager->init({{"-token", "secret-token-value"}, {"-content-url", "http://example.invalid/a.mpd"}}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("secret-token-value"), std::string::npos) << log;
    EXPECT_NE(log.find("-token=***"), std::string::npos) << log;

    const QByteArray first = psshFor({kKeyId});
    EXPECT_EQ(request(first), 0);
    EXPECT_EQ(request(first), 0);
    EXPECT_EQ(delegate->count(0), 1);
    EXPECT_EQ(delegate->requests[0].contentUrl, QUrl("http://example.invalid/a.mpd"));
    EXPECT_TRUE(manager->isKeyValid(reinterpret_cast<const unsigned char*>(kKeyId.constData()), 16));

    EXPECT_EQ(request(psshFor({kOtherKeyId})), 0);
    EXPECT_EQ(delegate->count(0), 2);
    manager->invalidatePssh(first);
    EXPECT_EQ(request(first), 0);
    EXPECT_EQ(delegate->count(0), 3);

    // A box whose keys the server does not know fails and leaves no session behind.
    EXPECT_EQ(request(psshFor({QByteArray(16, 'z')})), -1);
    EXPECT_EQ(manager->sessionCount(), 2);

    // The same delegate again is kept; another replaces and deletes it.
    manager->setDelegate(delegate);
    EXPECT_EQ(alive, 1);
    manager->setDelegate(new LicenceDelegate(&alive));
    EXPECT_EQ(alive, 1);
}

TEST_F(WidevineManager, QueuedRequestsAreCarriedOutInOrderOnTheKeyThread) {
    useClearKeyModule();
    Widevine* manager = Widevine::instance();
    auto* delegate = new LicenceDelegate;
    manager->setDelegate(delegate);
    ASSERT_TRUE(manager->init({}));
    const QByteArray first = psshFor({kKeyId});
    const QByteArray second = psshFor({kOtherKeyId});
    auto bytes = [](const QByteArray& box) { return reinterpret_cast<const unsigned char*>(box.constData()); };
    EXPECT_EQ(manager->asyncRequestKeys(QStringLiteral("video/mp4"), bytes(first), first.size()), 0);
    EXPECT_EQ(manager->asyncRequestKeys(QStringLiteral("audio/mp4"), bytes(second), second.size()), 0);
    ASSERT_TRUE(Kestrel::TestSupport::waitFor([&] { return manager->sessionCount() == 2; }));
    ASSERT_EQ(delegate->count(0), 2);
    EXPECT_TRUE(delegate->requests[0].data.contains(kKeyId.toBase64(kBase64Url)));
    EXPECT_TRUE(delegate->requests[1].data.contains(kOtherKeyId.toBase64(kBase64Url)));
    // The keys are there: a request on an injecting thread finds both boxes cached and sends nothing.
    EXPECT_EQ(request(first), 0);
    EXPECT_EQ(request(second), 0);
    EXPECT_EQ(delegate->count(0), 2);
}

TEST_F(WidevineManager, CacheLimitZeroStillKeepsTheSessionJustAdded) {
    useClearKeyModule();
    Settings::instance()->setValue(QStringLiteral("cas.widevine.pssh_cache.limit"), 0);
    Widevine* manager = Widevine::instance();
    auto* delegate = new LicenceDelegate;
    manager->setDelegate(delegate);
    ASSERT_TRUE(manager->init({}));
    const QByteArray box = psshFor({kKeyId});
    EXPECT_EQ(request(box), 0);
    EXPECT_EQ(request(box), 0);
    EXPECT_EQ(delegate->count(0), 1);
    EXPECT_EQ(request(psshFor({kOtherKeyId})), 0);
    EXPECT_EQ(manager->sessionCount(), 1);
}

TEST_F(WidevineManager, AbortFlagRefusesUntilWithdrawn) {
    useClearKeyModule();
    Widevine* manager = Widevine::instance();
    auto* delegate = new LicenceDelegate;
    manager->setDelegate(delegate);
    ASSERT_TRUE(manager->init({}));
    bool stopped = true;
    manager->setAbortFlag(&stopped);
    testing::internal::CaptureStderr();
    EXPECT_EQ(request(psshFor({kKeyId})), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("key request is aborted!"), std::string::npos);
    bool other = false;
    manager->withdrawAbortFlag(&other); // not the one registered
    EXPECT_TRUE(manager->isAbortRequired());
    manager->withdrawAbortFlag(&stopped);
    EXPECT_FALSE(manager->isAbortRequired());
    EXPECT_EQ(request(psshFor({kKeyId})), 0);
    EXPECT_EQ(delegate->count(0), 1);
}

/// A licence server that holds each answer until it is let go.
class HeldDelegate : public LicenceDelegate {
public:
    QByteArray processRequest(const Settings::CasRequest& request) override {
        ++entered;
        while (!letGo)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return LicenceDelegate::processRequest(request);
    }
    std::atomic<int> entered{0};
    std::atomic<bool> letGo{false};
};

// Two injectors stop independently: a raised flag ends the requests that belong to it, not another's, also while
// that one waits for the exchange in progress; a request that belongs to no flag still ends at any raised one.
TEST_F(WidevineManager, AnAbortEndsOnlyTheRequestsOfItsOwnFlag) {
    useClearKeyModule();
    Widevine* manager = Widevine::instance();
    auto* delegate = new HeldDelegate;
    manager->setDelegate(delegate);
    ASSERT_TRUE(manager->init({}));
    bool first = false;
    bool second = false;
    manager->setAbortFlag(&first);
    manager->setAbortFlag(&second);

    std::atomic<int> firstResult{1};
    std::thread firstRequester([&] {
        const Widevine::AbortScope owner(&first);
        firstResult = request(psshFor({kKeyId}));
    });
    ASSERT_TRUE(Kestrel::TestSupport::waitFor([&] { return delegate->entered == 1; }));
    std::atomic<int> secondResult{1};
    std::thread secondRequester([&] {
        const Widevine::AbortScope owner(&second);
        secondResult = request(psshFor({kOtherKeyId})); // waits for the first exchange
    });
    __atomic_store_n(&second, true, __ATOMIC_RELEASE);
    EXPECT_TRUE(Kestrel::TestSupport::waitFor([&] { return secondResult != 1; }, std::chrono::seconds(2)));
    EXPECT_EQ(secondResult, -1);
    EXPECT_EQ(firstResult, 1) << "the first request is not another's to end";
    delegate->letGo = true;
    firstRequester.join();
    secondRequester.join();
    EXPECT_EQ(firstResult, 0);
    EXPECT_EQ(delegate->count(0), 1);

    {
        const Widevine::AbortScope owner(&first);
        EXPECT_FALSE(manager->isAbortRequired());
        EXPECT_EQ(request(psshFor({kOtherKeyId})), 0);
    }
    EXPECT_TRUE(manager->isAbortRequired());
    EXPECT_EQ(request(psshFor({QByteArray(16, 'q')})), -1);
    manager->withdrawAbortFlag(&second);
    EXPECT_FALSE(manager->isAbortRequired());
    manager->withdrawAbortFlag(&first);
}

TEST_F(WidevineManager, ProvisionsOnceAndKeepsTheCertificatePrivate) {
    useClearKeyModule();
    qputenv("CLEARKEY_NEEDS_CERTIFICATE", "1");
    qputenv("CLEARKEY_PROVISIONING_URL", "http://provisioning.invalid/get?x=1");
    auto* delegate = new LicenceDelegate;
    Widevine::instance()->setDelegate(delegate);
    ASSERT_TRUE(Widevine::instance()->init({}));
    EXPECT_EQ(request(psshFor({kKeyId})), 0);
    ASSERT_EQ(delegate->count(1), 1);
    const QUrl provisioning = delegate->requests[0].url;
    EXPECT_EQ(provisioning.host(), "provisioning.invalid");
    EXPECT_TRUE(provisioning.query().contains("x=1"));
    EXPECT_TRUE(provisioning.query().contains("signedRequest=clearkey-device"));
    EXPECT_TRUE(delegate->requests[0].data.isEmpty());

    const QString path = Kestrel::WidevineModule::certificatePath();
    EXPECT_EQ(Kestrel::TestSupport::readFile(path), QByteArray("certificate\0with zero", 21));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The next run loads the certificate and goes straight to the licence.
    Widevine::destroyInstance();
    auto* next = new LicenceDelegate;
    Widevine::instance()->setDelegate(next);
    ASSERT_TRUE(Widevine::instance()->init({}));
    EXPECT_EQ(request(psshFor({kKeyId})), 0);
    EXPECT_EQ(next->count(1), 0);
    EXPECT_EQ(next->count(0), 1);
}

namespace {

struct Mp4 {
    AP4_MemoryByteStream* stream = nullptr;
    QByteArray bytes;
    std::unique_ptr<AP4_File> file;
    explicit Mp4(const QString& path)
        : bytes(Kestrel::TestSupport::readFile(path)) {
        stream = new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>(bytes.constData()), AP4_Size(bytes.size()));
        file = std::make_unique<AP4_File>(*stream, AP4_DefaultAtomFactory::Instance, false);
    }
    ~Mp4() {
        file.reset();
        stream->Release();
    }
};

} // namespace

// ffmpeg encrypts each sample with its own IV (and, for video, subsamples that keep the NAL headers clear); the
// table built from the 'senc' of each track and the clear-key module give back exactly the clear samples.
TEST(WidevineSampleDecrypter, FfmpegEncryptedSamplesDecryptToTheClearOnes) {
    useClearKeyModule();
    const QStringList source{"-f",   "lavfi",   "-i",        "testsrc=size=160x120:rate=25:duration=2",
                             "-f",   "lavfi",   "-i",        "sine=duration=2",
                             "-c:v", "libx264", "-g",        "25",
                             "-c:a", "aac",     "-shortest", "-f",
                             "mp4"};
    const QString clearPath = Kestrel::TestSupport::makeMedia("cenc-clear.mp4", source);
    ASSERT_FALSE(clearPath.isEmpty());
    const QString encryptedPath = Kestrel::TestSupport::makeMedia(
        "cenc-encrypted.mp4", {"-i", clearPath, "-c", "copy", "-encryption_scheme", "cenc-aes-ctr", "-encryption_key",
                               kKey.toHex(), "-encryption_kid", kKeyId.toHex(), "-f", "mp4"});
    ASSERT_FALSE(encryptedPath.isEmpty());
    Mp4 clear(clearPath), encrypted(encryptedPath);
    ASSERT_TRUE(clear.file->GetMovie() && encrypted.file->GetMovie());

    Widevine::instance()->setDelegate(new LicenceDelegate);
    const QByteArray box = psshFor({kKeyId});
    AP4_DataBuffer pssh(reinterpret_cast<const AP4_UI08*>(box.constData()), AP4_Size(box.size()));
    int subsampled = 0;
    for (const auto& track : encrypted.file->GetMovie()->GetTracks()) {
        auto* pdesc = dynamic_cast<AP4_ProtectedSampleDescription*>(track->GetSampleDescription(0));
        ASSERT_NE(pdesc, nullptr);
        auto* stbl = dynamic_cast<AP4_ContainerAtom*>(track->GetTrakAtom().FindChild("mdia/minf/stbl"));
        ASSERT_NE(stbl, nullptr);
        AP4_CencSampleInfoTable* table = nullptr;
        AP4_UI32 cipher = 0;
        ASSERT_EQ(AP4_CencSampleInfoTable::Create(pdesc, stbl, cipher, *encrypted.stream, 0, table), AP4_SUCCESS);
        ASSERT_EQ(table->GetSampleCount(), track->GetSampleCount());
        subsampled += table->HasSubsampleMap();
        const QString mime = track->GetType() == AP4_Track::TYPE_VIDEO ? "video/mp4" : "audio/mp4";
        AP4_WidevineSampleDecrypter decrypter(QUrl("file:///cenc.mp4"), mime, table, &pssh);

        const AP4_Track* twin = clear.file->GetMovie()->GetTrack(track->GetId());
        ASSERT_NE(twin, nullptr);
        ASSERT_EQ(twin->GetSampleCount(), track->GetSampleCount());
        for (AP4_Ordinal i = 0; i < track->GetSampleCount(); ++i) {
            AP4_Sample sample;
            AP4_DataBuffer in, out, expected;
            ASSERT_EQ(track->ReadSample(i, sample, in), AP4_SUCCESS);
            ASSERT_EQ(twin->ReadSample(i, sample, expected), AP4_SUCCESS);
            decrypter.SetSampleIndex(i);
            ASSERT_EQ(decrypter.DecryptSampleData(in, out, nullptr), AP4_SUCCESS) << i;
            ASSERT_NE(in, expected) << "sample " << i << " was not encrypted";
            ASSERT_EQ(out, expected) << mime.toStdString() << " sample " << i;
        }
        // Past the table: no IV, so no call into the module.
        AP4_DataBuffer in(4), out;
        in.SetDataSize(4);
        decrypter.SetSampleIndex(track->GetSampleCount());
        EXPECT_EQ(decrypter.DecryptSampleData(in, out, nullptr), AP4_ERROR_INVALID_FORMAT);
    }
    EXPECT_GE(subsampled, 1) << "the video track keeps its NAL headers clear";
}

TEST(WidevineSampleDecrypter, ClampsSubsamplesLongerThanTheSampleAndFailsWithoutTableOrKey) {
    useClearKeyModule();
    Widevine::instance()->setDelegate(new LicenceDelegate);
    const QByteArray box = psshFor({kKeyId});
    AP4_DataBuffer pssh(reinterpret_cast<const AP4_UI08*>(box.constData()), AP4_Size(box.size()));

    auto makeTable = [](bool withKey) {
        auto* table = new AP4_CencSampleInfoTable(1, 8);
        const AP4_UI08 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        table->SetIv(0, iv);
        const AP4_UI08 records[] = {0, 10, 0, 0, 0, 100, 0, 5, 0, 0, 0, 50};
        table->AddSubSampleData(2, records);
        if (withKey)
            table->SetKId(reinterpret_cast<const AP4_UI08*>(kKeyId.constData()), 16);
        return table;
    };
    AP4_WidevineSampleDecrypter decrypter(QUrl(), "video/mp4", makeTable(true), &pssh);
    AP4_DataBuffer in(140), out;
    in.SetDataSize(140);
    std::fill(in.UseData(), in.UseData() + 140, 0xAB);
    testing::internal::CaptureStderr();
    EXPECT_EQ(decrypter.DecryptSampleData(in, out, nullptr), AP4_SUCCESS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is more than bytes left"), std::string::npos);
    EXPECT_EQ(out.GetDataSize(), 140u);
    EXPECT_TRUE(std::equal(out.GetData(), out.GetData() + 10, in.GetData()));

    decrypter.resetSampleInfoTable("video/mp4", makeTable(false), nullptr);
    EXPECT_EQ(decrypter.DecryptSampleData(in, out, nullptr), AP4_ERROR_INVALID_FORMAT);
    decrypter.resetSampleInfoTable("video/mp4", nullptr, nullptr);
    EXPECT_EQ(decrypter.DecryptSampleData(in, out, nullptr), AP4_ERROR_INVALID_FORMAT);
}
