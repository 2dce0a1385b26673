// The section types of the definitions store: 0..13 the record kinds of the trace
// providers, 64..75 the lookup lists their text fields index. Every layer names a section
// by these constants.
#pragma once

namespace vm {

enum TTraceType : int {
    ttSuspectFolder = 0,
    ttGoodFolder = 1,
    ttBadFolder = 2,
    ttFile = 3,
    ttCookie = 4,
    ttRegistry = 5,
    tt2700 = 6,
    ttLSP = 7,
    ttIEBad = 8,
    ttIEDefault = 9,
    ttAddSite = 10,
    ttSpy = 11,
    ttOffsetDetail = 12,
    ttOffsetMatch = 13,
};
inline constexpr int kProviderCount = 14;

inline constexpr int kListCategory = 64;
inline constexpr int kListSeverity = 65;
inline constexpr int kListVersion = 66;
inline constexpr int kListPhrase = 67;
inline constexpr int kListDescription = 68;
inline constexpr int kListBranchOrPath = 69;
inline constexpr int kListIndirectBoP = 70;
inline constexpr int kListSerialId = 71;
inline constexpr int kListSpyName = 72;
inline constexpr int kListUrl = 73;
inline constexpr int kListOffset = 74;
inline constexpr int kListSideEffectWarning = 75;

inline constexpr int kFirstLookupList = kListCategory;
inline constexpr int kLastLookupList = kListSideEffectWarning;
inline constexpr int kLookupListCount = kLastLookupList - kFirstLookupList + 1;

} // namespace vm
