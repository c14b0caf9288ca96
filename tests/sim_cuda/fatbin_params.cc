/*
 * Extracts per-kernel parameter sizes, register counts, frame sizes and shared memory sizes from
 * the uncompressed cubins of a fat binary in memory. describeKernel indexes the whole binary
 * through indexFatBinary, indexCubin and elfSections, then looks one kernel up by name in each
 * cubin; imageFor picks one of the resulting images for a device. Parsing uses non-owning Bytes
 * views, so the binary must stay readable during indexing, while the finished index holds its own
 * copies.
 */
#include "tests/sim_cuda/fatbin_params.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace qvsim::fatbin {
namespace {

constexpr uint32_t kWrapperMagic = 0x466243b1;
constexpr uint32_t kFatbinMagic = 0xba55ed50;
constexpr uint16_t kKindElf = 2;
constexpr uint64_t kFlagCompressed = 0x2000;

// Attribute records of a cubin's .nv.info sections.
constexpr uint8_t kFormatSizedValue = 0x04;
constexpr uint8_t kAttrRegCount = 0x2f;
constexpr uint8_t kAttrFrameSize = 0x11;
constexpr uint8_t kAttrKernelParamInfo = 0x17;

// Bounds-checked little-endian reads from one byte range.
struct Bytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;

  // Comparing n with the remaining size avoids computing offset + n, which could wrap for huge
  // values from the file. With size 16, has(12, 4) holds and has(12, 5) does not.
  bool has(uint64_t offset, uint64_t n) const { return offset <= size && n <= size - offset; }
  template <typename T>
  bool read(uint64_t offset, T& value) const {
    // A failed read leaves value untouched, so the caller's initial value stands.
    if (!has(offset, sizeof(T))) return false;
    std::memcpy(&value, data + offset, sizeof(T));
    return true;
  }
  Bytes sub(uint64_t offset, uint64_t n) const {
    // A range that does not fit yields an empty view, not a clipped one.
    if (!has(offset, n)) return {};
    return {data + offset, n};
  }
  std::string cstr(uint64_t offset) const {
    std::string s;
    while (offset < size && data[offset] != 0) s.push_back(static_cast<char>(data[offset++]));
    return s;
  }
};

struct Section {
  std::string name;
  uint32_t type = 0;
  uint32_t link = 0;
  uint64_t size = 0;  // also for sections without bytes in the file
  Bytes bytes;
};

std::vector<Section> elfSections(Bytes elf) {
  std::vector<Section> sections;
  uint32_t magic = 0;
  // The magic is 7f 'E' 'L' 'F' read as little-endian; class byte 2 means ELF64, whose field
  // offsets are used below.
  if (!elf.read(0, magic) || magic != 0x464c457f || elf.data[4] != 2) return sections;
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  if (!elf.read(0x28, shoff) || !elf.read(0x3a, shentsize) || !elf.read(0x3c, shnum) ||
      !elf.read(0x3e, shstrndx) || shentsize < 0x40 || shstrndx >= shnum) {
    return sections;
  }
  std::vector<uint32_t> nameOffsets;
  for (uint16_t i = 0; i < shnum; ++i) {
    uint64_t h = shoff + uint64_t(i) * shentsize;
    uint32_t name = 0, type = 0, link = 0;
    uint64_t offset = 0, size = 0;
    if (!elf.read(h, name) || !elf.read(h + 4, type) || !elf.read(h + 0x18, offset) ||
        !elf.read(h + 0x20, size) || !elf.read(h + 0x28, link)) {
      // One unreadable header drops the whole list, because link and shstrndx are indices that
      // need every section in its place.
      return {};
    }
    Section s;
    s.type = type;
    s.link = link;
    s.size = size;
    // A NOBITS section occupies no file bytes, so its offset must not be sliced; indexCubin still
    // gets its length from size.
    s.bytes = type == 8 /* SHT_NOBITS */ ? Bytes{} : elf.sub(offset, size);
    sections.push_back(s);
    nameOffsets.push_back(name);
  }
  Bytes names = sections[shstrndx].bytes;
  // Names need a second pass, since the string table is itself one of the sections just collected.
  for (size_t i = 0; i < sections.size(); ++i) sections[i].name = names.cstr(nameOffsets[i]);
  return sections;
}

// Calls f(attr, payload) for every sized attribute record of an .nv.info section.
template <typename F>
void forEachAttribute(Bytes info, F f) {
  uint64_t at = 0;
  while (info.has(at, 4)) {
    uint8_t format = info.data[at];
    uint8_t attr = info.data[at + 1];
    uint16_t value = 0;
    info.read(at + 2, value);
    if (format == kFormatSizedValue) {
      // A truncated payload ends the walk; records before it have already been delivered.
      if (!info.has(at + 4, value)) return;
      f(attr, info.sub(at + 4, value));
      at += 4 + uint64_t(value);
    } else {
      at += 4;
    }
  }
}

// What one cubin says about its kernels, parsed once.
struct CubinIndex {
  int arch = 0;
  // A kernel without parameters still has an entry here, and describeKernel takes that entry as
  // proof that the kernel exists.
  std::map<std::string, std::vector<std::size_t>> paramSizes;  // by kernel name
  std::map<std::string, KernelImage> resources;                 // by kernel name
};

CubinIndex indexCubin(Bytes elf, int arch) {
  CubinIndex index;
  index.arch = arch;
  std::vector<Section> sections = elfSections(elf);
  const std::string prefix = ".nv.info.";
  const std::string sharedPrefix = ".nv.shared.";
  const Section* moduleInfo = nullptr;
  const Section* symtab = nullptr;
  for (const Section& s : sections) {
    if (s.name == ".nv.info") moduleInfo = &s;
    if (s.type == 2 /* SHT_SYMTAB */) symtab = &s;
    if (s.name.compare(0, sharedPrefix.size(), sharedPrefix) == 0) {
      index.resources[s.name.substr(sharedPrefix.size())].staticSharedMem =
          static_cast<int>(s.size);
    }
    if (s.name.compare(0, prefix.size(), prefix) != 0) continue;
    // The ordered map puts sizes in parameter order whatever the record order; a repeated ordinal
    // keeps its last size.
    std::map<uint16_t, uint32_t> sizeByOrdinal;
    forEachAttribute(s.bytes, [&](uint8_t attr, Bytes payload) {
      uint16_t ordinal = 0;
      uint32_t packed = 0;
      if (attr == kAttrKernelParamInfo && payload.read(4, ordinal) && payload.read(8, packed)) {
        // The size sits in the top 14 bits: 0x00200000 >> 18 gives 8 bytes.
        sizeByOrdinal[ordinal] = (packed >> 18) & 0x3fff;
      }
    });
    std::vector<std::size_t>& sizes = index.paramSizes[s.name.substr(prefix.size())];
    for (const auto& [ordinal, size] : sizeByOrdinal) sizes.push_back(size);
  }

  // Register counts and frame sizes are module attributes keyed by the kernel's symbol.
  if (moduleInfo != nullptr && symtab != nullptr && symtab->link < sections.size()) {
    // The two counts arrive in separate records, so they are gathered per symbol index first; one
    // that never arrives stays 0.
    std::map<uint32_t, std::pair<int, int>> bySymbol;  // registers, frame
    forEachAttribute(moduleInfo->bytes, [&](uint8_t attr, Bytes payload) {
      uint32_t symbol = 0, value = 0;
      if (!payload.read(0, symbol) || !payload.read(4, value)) return;
      if (attr == kAttrRegCount) bySymbol[symbol].first = static_cast<int>(value);
      if (attr == kAttrFrameSize) bySymbol[symbol].second = static_cast<int>(value);
    });
    Bytes names = sections[symtab->link].bytes;
    for (const auto& [symbol, counts] : bySymbol) {
      uint32_t name = 0;
      // An ELF64 symbol takes 24 bytes and starts with its name offset, so symbol 3 is read at
      // byte 72.
      if (!symtab->bytes.read(uint64_t(symbol) * 24, name)) continue;
      KernelImage& image = index.resources[names.cstr(name)];
      image.registers = counts.first;
      image.localMem = counts.second;
    }
  }
  return index;
}

// The wrapper must have 16 readable bytes, with the data pointer at offset 8. A null pointer or
// wrong magic gives an empty list.
std::vector<CubinIndex> indexFatBinary(const void* fatCubinWrapper) {
  std::vector<CubinIndex> cubins;
  if (fatCubinWrapper == nullptr) return cubins;
  Bytes wrapper{static_cast<const uint8_t*>(fatCubinWrapper), 16};
  uint32_t magic = 0;
  const uint8_t* data = nullptr;
  if (!wrapper.read(0, magic) || magic != kWrapperMagic || !wrapper.read(8, data) ||
      data == nullptr) {
    return cubins;
  }
  Bytes header{data, 16};
  uint32_t fatMagic = 0;
  uint16_t headerSize = 0;
  uint64_t fatSize = 0;
  if (!header.read(0, fatMagic) || fatMagic != kFatbinMagic || !header.read(6, headerSize) ||
      !header.read(8, fatSize)) {
    return cubins;
  }
  // The total extent comes from the header's own two size fields, and every entry is checked
  // against it.
  Bytes fat{data, uint64_t(headerSize) + fatSize};
  uint64_t at = headerSize;
  while (fat.has(at, 0x40)) {
    uint16_t kind = 0;
    uint32_t entryHeader = 0, arch = 0;
    uint64_t payloadSize = 0, flags = 0;
    fat.read(at, kind);
    fat.read(at + 4, entryHeader);
    fat.read(at + 8, payloadSize);
    fat.read(at + 0x1c, arch);
    fat.read(at + 0x28, flags);
    // A malformed entry stops the walk but keeps the cubins found so far. The 0x40 minimum also
    // ensures that each step moves forward.
    if (entryHeader < 0x40 || !fat.has(at + entryHeader, payloadSize)) break;
    if (kind == kKindElf && (flags & kFlagCompressed) == 0) {
      cubins.push_back(indexCubin(fat.sub(at + entryHeader, payloadSize), static_cast<int>(arch)));
    }
    at += entryHeader + payloadSize;
  }
  return cubins;
}

}  // namespace

KernelDescription describeKernel(const void* fatCubinWrapper, const std::string& kernel) {
  // One fat binary registers its kernels one after another: keep the last one's index.
  static std::mutex mutex;
  static const void* cachedWrapper = nullptr;
  // Never deleted, so the index remains usable while other static objects are being destroyed.
  static std::vector<CubinIndex>* cached = new std::vector<CubinIndex>;
  std::lock_guard<std::mutex> lock(mutex);
  // The address alone identifies a binary, so repeated lookups through the same wrapper skip
  // parsing.
  if (fatCubinWrapper != cachedWrapper) {
    *cached = indexFatBinary(fatCubinWrapper);
    cachedWrapper = fatCubinWrapper;
  }
  KernelDescription out;
  for (const CubinIndex& cubin : *cached) {
    auto sizes = cubin.paramSizes.find(kernel);
    if (sizes == cubin.paramSizes.end()) continue;
    // Parameter sizes come from the first cubin that has the kernel; later ones only add images.
    if (!out.found) out.paramSizes = sizes->second;
    out.found = true;
    auto found = cubin.resources.find(kernel);
    KernelImage image = found == cubin.resources.end() ? KernelImage() : found->second;
    image.arch = cubin.arch;
    out.images.push_back(image);
  }
  return out;
}

// Chooses the highest arch not above sm within the same tens group. For sm 86, images 75, 80 and
// 90 give 80; with no match the result is a default KernelImage.
KernelImage imageFor(const KernelDescription& kernel, int sm) {
  KernelImage best;
  for (const KernelImage& image : kernel.images) {
    if (image.arch / 10 == sm / 10 && image.arch <= sm && image.arch > best.arch) best = image;
  }
  return best;
}

}  // namespace qvsim::fatbin
