// Build step: compresses the page's files with Brotli into a C++ table.
//   pack_assets OUTPUT.cpp UI_DIR FILE...   (FILE relative to UI_DIR)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pack_assets OUTPUT.cpp UI_DIR FILE...\n");
        return 2;
    }
    const std::string out_path = argv[1];
    const std::string ui_dir = argv[2];
    std::ostringstream arrays, table;
    int count = 0;
    for (int i = 3; i < argc; ++i) {
        std::string rel = argv[i];
        std::ifstream in(ui_dir + "/" + rel, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "pack_assets: cannot read %s\n", rel.c_str());
            return 1;
        }
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                   reinterpret_cast<const std::uint8_t*>(raw.data()), &packed_size, packed.data())) {
            std::fprintf(stderr, "pack_assets: cannot compress %s\n", rel.c_str());
            return 1;
        }
        arrays << "const unsigned char a" << count << "[] = {";
        for (std::size_t k = 0; k < packed_size; ++k)
            arrays << (k % 24 == 0 ? "\n" : "") << int(packed[k]) << ',';
        arrays << "\n};\n";
        std::string key = "/" + rel;
        std::string escaped;
        for (char c : key) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        table << "    {\"" << escaped << "\", a" << count << ", " << packed_size << ", " << raw.size() << "},\n";
        ++count;
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << "// Generated from ui/ by pack_assets at build time. Do not edit.\n"
        << "#include \"shell/config.hpp\"\n\nnamespace bm::shell {\nnamespace {\n"
        << arrays.str() << "const Asset kAssets[] = {\n"
        << (count ? table.str() : "    {\"\", nullptr, 0, 0},\n") << "};\n} // namespace\n\n"
        << "std::span<const Asset> embedded_assets() { return std::span<const Asset>(kAssets, " << count
        << "); }\n\n} // namespace bm::shell\n";
    return out ? 0 : 1;
}
