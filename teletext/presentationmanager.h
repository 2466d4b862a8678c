#pragma once

class ILineDecoder;
class IByteDecoder;
class IPresentationDevice;
class Page;

/// The primary G0 character set of a language.
enum EG0set {
    EG0set_Latin = 0,
    EG0set_Cyrillic = 1,
};

/// The national option subset of the Latin G0 set.
enum ELatinG0NationalSet {
    ELatinG0NationalSet_English = 0,
    ELatinG0NationalSet_French = 1,
    ELatinG0NationalSet_SwedishFinnishHungarian = 2,
    ELatinG0NationalSet_CzechSlovak = 3,
    ELatinG0NationalSet_German = 4,
    ELatinG0NationalSet_PortugueseSpanish = 5,
    ELatinG0NationalSet_Italian = 6,
    ELatinG0NationalSet_Rumanian = 7,
    ELatinG0NationalSet_LettishLithuanian = 8,
    ELatinG0NationalSet_Polish = 9,
    ELatinG0NationalSet_SerbianCroatianSlovenian = 10,
    ELatinG0NationalSet_Estonian = 11,
    ELatinG0NationalSet_Turkish = 12,
};

/// Where closed pages go to be shown.
class IPresentationManager {
public:
    virtual ~IPresentationManager() = default;
    virtual void setLanguage(EG0set g0, ELatinG0NationalSet subset) = 0;
    virtual bool presentPage(Page* page) = 0;
    /// Shown while the wanted page has not arrived.
    virtual bool presentSearchPage(unsigned char magazine, unsigned char page) = 0;
    virtual bool presentEmptyPage() = 0;
};

/// Turns a collected page into a frame of 25 x 40 codes (header overlay, enhancement packets) and presents it row by
/// row through the row decoder onto the device, with its links; also draws the search and empty pages.
class PresentationManager : public IPresentationManager {
public:
    static constexpr int kRows = 25;
    static constexpr int kColumns = 40;

    PresentationManager(IByteDecoder* decoder, IPresentationDevice* device, ILineDecoder* lineDecoder);

    void setLanguage(EG0set g0, ELatinG0NationalSet subset) override;
    bool presentPage(Page* page) override;
    bool presentSearchPage(unsigned char magazine, unsigned char page) override;
    bool presentEmptyPage() override;

    void prepareFrame(const Page* page);
    void apply_Y26packets(const Page* page);
    void clearFrame();
    void clearFrameRow(unsigned char row);
    /// The code at a frame position, for inspection.
    unsigned short frame(int row, int column) const { return m_frame[row][column]; }

private:
    void applyTriplet(int address, int mode, int data);

    unsigned short m_frame[kRows][kColumns];
    IByteDecoder* m_decoder;
    IPresentationDevice* m_device;
    ILineDecoder* m_lineDecoder;
    EG0set m_g0 = EG0set_Latin;
    ELatinG0NationalSet m_subset = ELatinG0NationalSet_English;
    int m_activeRow = -1; // rows written by enhancement triplets; -1 = none
};
