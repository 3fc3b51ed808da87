// Extraction as salvage (codec/salvage.cpp) drives it: one output folder, and the archive
// read in stretches between the damaged ones. Salvage decides where each stretch begins
// and what a failure means; the files are made here, by extraction's own code, with every
// one of its path checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "codec/archive.h"

namespace ostrel {

class ArchiveReader;
class Extractor;

// Tests put a pause here: between the lookup that finds an entry's folder missing and the
// walk down that makes it, where a helper writing an earlier entry may make its file.
inline void (*pause_before_making_folders)(const std::string& folder) = nullptr;

// What salvage hears of each entry, in archive order, on the calling thread.
class SalvageHooks {
  public:
    virtual ~SalvageHooks() = default;
    // An entry, or the end marker, begins at `offset` of the archive: true to write it,
    // false to pass over it, its framing still read. A verdict follows for one written,
    // unless the entries end there or this entry fails.
    virtual bool starts(std::uint64_t offset) = 0;
    // Its file is written whole, and its content matches its digest.
    virtual void written() = 0;
    // Its framing was read whole, but its content does not match its digest. Its file is
    // gone, or kept as target + ".damaged" where `kept` says so.
    virtual void damaged(const std::string& path, const std::string& target, bool kept) = 0;
};

class SalvagingExtractor {
  public:
    // `options` should keep old files: salvage replaces nothing.
    SalvagingExtractor(const std::string& output_folder, const ExtractOptions& options,
                       bool keep_damaged, SalvageHooks& hooks);
    ~SalvagingExtractor();

    // Extracts from where `in` stands until the entries end, at the end marker or at the
    // very end, without judging what follows the marker. Where an entry fails, it throws
    // once every entry before it has had its verdict, and once whatever was made for the
    // failing entry's file and the entries after it is gone again.
    void run(ArchiveReader& in);

    // Removes target + ".damaged", kept for an entry whose framing turned out doubtful.
    void remove_kept(const std::string& target);

    // Puts what was written on disk, where anything was.
    void sync();

    static std::size_t reader_share(const ExtractOptions& options);

  private:
    std::unique_ptr<Extractor> extractor_;
};

}  // namespace ostrel
