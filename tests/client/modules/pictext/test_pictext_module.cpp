// The picture and text module (client/modules/pictext/): it opens with
// SDL_image's own decoders behind its record, every entry set; one that is
// missing is one log line naming it, and without it each call fails as the
// library reports a failure. The record holds C types only (the font
// look-up hands its path through the caller's buffer).
#include <gtest/gtest.h>

#include <SDL.h>

#include <functional>
#include <string>
#include <vector>

#include "modules/pictext/pictext_loader.h"
#include "common/driver_entries.h"
#include "common/log_capture.h"

namespace {

const std::string kPictextModule = std::string(CG_BINARY_DIR) + "/client/" + kPictextModuleName;
const std::string kHere = std::string(CG_BINARY_DIR) + "/tests/client/modules/pictext/";

size_t Lines(const std::string& text)
{
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

void ExpectEveryEntrySet(const PictextFunctions& f)
{
    using F = PictextFunctions;
    ExpectRecordFilled(f, &F::loadPng, &F::loadBmp, &F::loadGif, &F::loadJpg, &F::loadIco, &F::loadCur, &F::ttfInit,
                       &F::ttfWasInit, &F::ttfQuit, &F::openFont, &F::closeFont, &F::sizeUtf8, &F::renderUtf8Blended,
                       &F::renderTextBlendedWrapped, &F::findCjkFontFile);
}

// A small picture as BMP bytes (SDL writes them without SDL_image).
std::vector<uint8_t> BmpBytes(int w, int h)
{
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    std::vector<uint8_t> bytes(1 << 16);
    SDL_RWops* out = SDL_RWFromMem(bytes.data(), static_cast<int>(bytes.size()));
    const bool saved = s != nullptr && out != nullptr && SDL_SaveBMP_RW(s, out, 0) == 0;
    bytes.resize(saved ? static_cast<size_t>(SDL_RWtell(out)) : 0);
    if (out != nullptr) SDL_RWclose(out);
    SDL_FreeSurface(s);
    return bytes;
}

// The picture and text module opens with SDL_image's own decoders behind
// its record; one that is missing is one log line naming it.
TEST(PictextModule, ThePictureAndTextModuleOpensOrSaysWhatIsMissing)
{
    const PictextFunctions* pictext = nullptr;
    std::string log = fixtures::captureLog([&] { pictext = PictextModuleOpen(kPictextModule); });
    ASSERT_NE(pictext, nullptr) << log;
    EXPECT_EQ(log, "");
    ExpectEveryEntrySet(*pictext);
    const std::vector<uint8_t> bmp = BmpBytes(3, 2);
    ASSERT_FALSE(bmp.empty()) << SDL_GetError();
    SDL_RWops* in = SDL_RWFromConstMem(bmp.data(), static_cast<int>(bmp.size()));
    SDL_Surface* picture = pictext->loadBmp(in);
    SDL_RWclose(in);
    ASSERT_NE(picture, nullptr) << SDL_GetError();
    EXPECT_EQ(picture->w, 3);
    EXPECT_EQ(picture->h, 2);
    SDL_FreeSurface(picture);
    // BMP bytes are no PNG: the record's decoders are each format's own.
    in = SDL_RWFromConstMem(bmp.data(), static_cast<int>(bmp.size()));
    EXPECT_EQ(pictext->loadPng(in), nullptr);
    SDL_RWclose(in);

    const std::string missing = kHere + "cg-no-such-module";
    log = fixtures::captureLog([&] { pictext = PictextModuleOpen(missing); });
    EXPECT_EQ(pictext, nullptr);
    EXPECT_EQ(Lines(log), 1u) << log;
    for (const char* text : {"cg-no-such-module.so", "cannot open shared object file"})
        EXPECT_NE(log.find(text), std::string::npos) << log;
}

// Without the module, pictures and texts fail as the libraries report a
// failure, with an error that names the module: the callers' own failure
// paths, never a crash.
TEST(PictextModule, WithoutThePictureAndTextModuleEachCallFails)
{
    const PictextFunctions& f = PictextMissing();
    ExpectEveryEntrySet(f);
    const std::string why = std::string(kPictextModuleName) + ".so did not load";
    const std::vector<uint8_t> bmp = BmpBytes(2, 2);
    ASSERT_FALSE(bmp.empty()) << SDL_GetError();
    SDL_Surface* (*const decoders[])(SDL_RWops*) = {f.loadPng, f.loadBmp, f.loadGif, f.loadJpg, f.loadIco, f.loadCur};
    for (auto decode : decoders) {
        SDL_ClearError();
        SDL_RWops* in = SDL_RWFromConstMem(bmp.data(), static_cast<int>(bmp.size()));
        EXPECT_EQ(decode(in), nullptr);
        SDL_RWclose(in);
        EXPECT_EQ(SDL_GetError(), why);
    }
    struct Case {
        const char* call;
        std::function<bool()> failed;  // as the library says it failed
    };
    int w = -1, h = -1;
    const Case cases[] = {
        {"TTF_Init", [&] { return f.ttfInit() < 0; }},
        {"TTF_OpenFont", [&] { return f.openFont("/no/such/font.ttf", 12) == nullptr; }},
        {"TTF_SizeUTF8", [&] { return f.sizeUtf8(nullptr, "text", &w, &h) < 0; }},
        {"TTF_RenderUTF8_Blended", [&] { return f.renderUtf8Blended(nullptr, "text", SDL_Color{}) == nullptr; }},
        {"TTF_RenderText_Blended_Wrapped",
         [&] { return f.renderTextBlendedWrapped(nullptr, "text", SDL_Color{}, 100) == nullptr; }},
    };
    for (const Case& c : cases) {
        SDL_ClearError();
        EXPECT_TRUE(c.failed()) << c.call;
        EXPECT_EQ(SDL_GetError(), why) << c.call;
    }
    EXPECT_EQ(f.ttfWasInit(), 0);
    f.closeFont(nullptr);
    f.ttfQuit();
    char path[8] = "unset";
    EXPECT_EQ(f.findCjkFontFile(path, sizeof path), 0u);
    EXPECT_STREQ(path, "");
}

// The font look-up through the module's record: the path in the caller's
// buffer, its length returned, a buffer too small for it left holding an
// empty text; the client's look-up answers the same path.
TEST(PictextModule, TheFontLookUpHandsItsPathThroughTheCallersBuffer)
{
    const PictextFunctions* pictext = PictextModuleOpen(kPictextModule);
    ASSERT_NE(pictext, nullptr);
    std::vector<char> path(4096, 'x');
    const size_t length = pictext->findCjkFontFile(path.data(), path.size());
    ASSERT_LT(length, path.size());
    EXPECT_EQ(std::string(path.data()).size(), length);
    EXPECT_EQ(PictextCjkFontFile(), std::string(path.data()));
    if (length == 0) GTEST_SKIP() << "no font with Chinese glyphs on this machine";
    char small[4] = "abc";
    EXPECT_EQ(pictext->findCjkFontFile(small, length < sizeof small ? length : sizeof small), length);
    if (length >= sizeof small) {
        EXPECT_STREQ(small, "");
    }
    EXPECT_EQ(pictext->findCjkFontFile(nullptr, 0), length);
}

// The client's look-up finds the picture and text module beside the
// running program, once.
TEST(PictextModule, ThePictureAndTextModuleIsFoundBesideTheProgram)
{
    EXPECT_EQ(PictextModuleFile(), kHere + kPictextModuleName + ".so");
    EXPECT_FALSE(PictextLoaded());
    const PictextFunctions* first = &Pictext();
    EXPECT_TRUE(PictextLoaded());
    EXPECT_NE(first, &PictextMissing());
    EXPECT_EQ(&Pictext(), first);
}

}  // namespace
