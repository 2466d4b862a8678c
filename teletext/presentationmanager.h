#pragma once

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
