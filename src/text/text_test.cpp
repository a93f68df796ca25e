// The console texts decode from EUC-KR to exactly the Korean they stand for.
#include "text/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iconv.h>
#include <string>

namespace {

// Converts EUC-KR bytes to UTF-8 with iconv. The output buffer is four times the input size, which
// is ample because a two-byte Hangul character becomes three UTF-8 bytes and ASCII stays one byte.
std::string fromEucKr(std::string_view bytes) {
    iconv_t convert = iconv_open("UTF-8", "EUC-KR");
    EXPECT_NE(convert, reinterpret_cast<iconv_t>(-1));
    std::string in(bytes);
    std::string out(bytes.size() * 4, '\0');
    char* inp = in.data();
    char* outp = out.data();
    std::size_t inLeft = in.size();
    std::size_t outLeft = out.size();
    // iconv advances both pointers and lowers both counts as it converts. It returns (size_t)-1
    // and sets errno on an invalid or incomplete sequence.
    std::size_t done = iconv(convert, &inp, &inLeft, &outp, &outLeft);
    iconv_close(convert);
    EXPECT_NE(done, static_cast<std::size_t>(-1)) << "not EUC-KR, errno " << errno;
    // outLeft counts the bytes iconv never wrote, so cutting them off leaves only the converted
    // text.
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

// Each case gives the exact Korean and the EUC-KR byte length. For idleText, nine Hangul at two
// bytes each, plus a space and a period, make 20.
TEST(ConsoleText, EveryTextIsTheKoreanItStandsFor) {
    struct Case {
        std::string_view bytes;
        const char* utf8;
        std::size_t length;
    } cases[] = {
        {idleText, "정산시간이 아닙니다.", 20},
        {openFailed, "화일 열기 실패!", 15},
        {openFailedRequest, "화일 열기 실패!1", 16},
        {openFailedRecords, "화일 열기 실패!2", 16},
        {openFailedCount, "화일 열기 실패!3", 16},
        {settledText, "정산이 완료되었습니다.", 22},
        {totalLabel, "전체정산 금액 : ", 16},
        {busLabel, "BUS정산 금액 : ", 15},
        {metroLabel, "METRO정산 금액 : ", 17},
        {unopenedFileLabel, "정산하지 않았습니다. 열 수 없는 파일: ", 38},
        {settledChangedText, "Accumulated.txt가 바뀌어 정산한 기록을 지우지 않았습니다.", 57},
        {journalForeignText, "정산 일지(.fare-settle.journal)를 읽을 수 없거나 이 교환 폴더의 것이 아니어서 아무것도 건드리지 않았습니다. fare-peer pending 으로 확인하십시오.", 144},
        {recordsReplacedText, "Accumulated.txt가 정산 중에 다른 파일로 바뀌어 정산한 기록을 지우지 못했습니다. fare-peer pending 으로 확인하십시오.", 116},
        {ledgerHeldLabel, "정산을 마치지 못했습니다. 장부 ", 31},
        {ledgerMissingText, ": 정산 줄을 적던 파일이 교환 폴더에 없습니다. fare-peer pending 으로 확인하십시오.", 82},
        {ledgerChangedText, ": 정산 줄을 적던 파일을 다른 프로그램이 바꾸었습니다. fare-peer pending 으로 확인하십시오.", 90},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fromEucKr(c.bytes), c.utf8);
        EXPECT_EQ(c.bytes.size(), c.length) << c.utf8;
    }
}
