#include "report/archive.hpp"

#include <memory>
#include <system_error>

#include <zip.h>

namespace bm {

namespace {

constexpr int kLevel = 6;
constexpr zip_uint16_t kDosTime = 0;        // 00:00:00
constexpr zip_uint16_t kDosDate = 0x21;     // 1980-01-01, the format's first day
constexpr zip_uint32_t kFileMode = 0100644; // a plain file, rw-r--r--
constexpr zip_int64_t kToTheEnd = -1;       // a source of the whole file

// The library's error as ours: a failed system call is the I/O error it
// carries, anything else the library's own refusal.
CoreError archive_error(zip_error_t* error) {
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
        return CoreError::io(std::error_code(zip_error_code_system(error), std::generic_category()));
    return CoreError::config(std::string("zip: ") + zip_error_strerror(error));
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

Status add_entry(zip_t* archive, const std::string& name, zip_source_t* source) {
    if (source == nullptr) return fail(archive_error(zip_get_error(archive)));
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return fail(archive_error(zip_get_error(archive)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kLevel) < 0 ||
        zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) < 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kFileMode << 16) < 0)
        return fail(archive_error(zip_get_error(archive)));
    return {};
}

} // namespace

Result<std::uint64_t> write_report_archive(const std::filesystem::path& zip_path, std::string_view document,
                                           const std::vector<ArchiveFile>& files) {
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        CoreError e = archive_error(&error);
        zip_error_fini(&error);
        return fail(std::move(e));
    }
    zip_t* za = archive.get();
    // The document's bytes stay ours until the archive is closed.
    if (auto added =
            add_entry(za, std::string(kReportInfoName), zip_source_buffer(za, document.data(), document.size(), 0));
        !added)
        return fail(std::move(added.error()));
    for (const auto& file : files)
        if (auto added = add_entry(za, file.name, zip_source_file(za, file.path.c_str(), 0, kToTheEnd)); !added)
            return fail(std::move(added.error()));
    if (zip_close(za) < 0) return fail(archive_error(zip_get_error(za)));
    archive.release();

    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(zip_path, ec);
    if (ec) return fail(CoreError::io(ec));
    return size;
}

} // namespace bm
