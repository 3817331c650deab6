#include "snapshot/graph_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/error.h"
#include "io/env.h"
#include "io/file_io.h"
#include "snapshot_generated.h"

namespace fs = std::filesystem;

namespace ostrel::snapshot {

namespace {

constexpr std::size_t kPage = 4096;
// How much finished packing is written and given back at a time.
constexpr std::size_t kChunk = std::size_t{8} << 20;
// Room in every file's bound for the root, the part table and the builder's
// scratch list of vtables.
constexpr std::size_t kFileSlack = 4096;

// The builder's memory for a large file: one anonymous mapping of the file's
// bound, only reserved (pages are touched as the packing reaches them). The
// builder packs from the end of its buffer towards the front, and behind the
// packing position every byte is final: those bytes are written to the file
// at their final offsets (when writing) and their pages given back, save
// the pages holding vtables, with which the builder compares every later
// table's.
class Window : public flatbuffers::Allocator {
 public:
  // `fd` < 0 lays the file out only; otherwise `size` is its exact size.
  Window(int fd, std::size_t size, fs::path path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~Window() override { unmap(); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::uint8_t* allocate(std::size_t size) override {
    if (base_ != nullptr) throw std::logic_error("snapshot: graph window allocated twice");
    mapped_ = (size + kPage - 1) / kPage * kPage;
    void* memory = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<std::uint8_t*>(memory);
    end_ = base_ + size;
    done_ = end_;
    pinned_.assign(mapped_ / kPage, false);
    return base_;
  }
  void deallocate(std::uint8_t*, std::size_t) override { unmap(); }
  std::uint8_t* reallocate_downward(std::uint8_t*, std::size_t, std::size_t, std::size_t,
                                    std::size_t) override {
    // The bound is an upper bound: growing means a bug in it, and moving the
    // buffer would lose the pages already given back.
    throw std::logic_error("snapshot: a graph file beyond its size bound");
  }

  void table_done(GraphBuilder& builder, flatbuffers::uoffset_t table) {
    const std::uint8_t* at = end_ - table;
    const std::uint8_t* vtable = at - flatbuffers::ReadScalar<flatbuffers::soffset_t>(at);
    const auto length = flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable);
    for (std::size_t page = page_of(vtable); page <= page_of(vtable + length - 1); ++page)
      pinned_[page] = true;
    std::uint8_t* front = builder.GetCurrentBufferPointer();
    if (static_cast<std::size_t>(done_ - front) >= kChunk) {
      const std::size_t from = (static_cast<std::size_t>(front - base_) + kPage - 1) / kPage;
      release_to(base_ + from * kPage, true);
    }
  }

  // After the builder finished: the rest of the file.
  void finish(GraphBuilder& builder) {
    std::uint8_t* front = builder.GetCurrentBufferPointer();
    if (static_cast<std::size_t>(end_ - front) != size_)
      throw std::logic_error("snapshot: a graph file's size differs from its layout");
    release_to(front, false);
  }

 private:
  std::size_t page_of(const std::uint8_t* at) const {
    return static_cast<std::size_t>(at - base_) / kPage;
  }

  void release_to(std::uint8_t* low, bool give_back) {
    if (fd_ >= 0) {
      const std::size_t from_end = static_cast<std::size_t>(end_ - low);
      if (from_end > size_) throw std::logic_error("snapshot: a graph file beyond its layout");
      if (!io::pwrite_all(fd_, low, static_cast<std::size_t>(done_ - low), size_ - from_end))
        throw io::FileError("snapshot: write failed: " + path_.string(), errno);
    }
    if (give_back) {
      // Whole pages only, each run of pages holding no vtable.
      std::size_t page = (static_cast<std::size_t>(low - base_) + kPage - 1) / kPage;
      const std::size_t last = static_cast<std::size_t>(done_ - base_) / kPage;
      while (page < last) {
        while (page < last && pinned_[page]) ++page;
        std::size_t run = page;
        while (run < last && !pinned_[run]) ++run;
        if (run > page) ::madvise(base_ + page * kPage, (run - page) * kPage, MADV_DONTNEED);
        page = run;
      }
    }
    done_ = low;
  }

  void unmap() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
    base_ = nullptr;
  }

  int fd_;
  std::size_t size_;
  fs::path path_;
  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* end_ = nullptr;
  std::uint8_t* done_ = nullptr;  // bytes from here to the end are written
  std::vector<bool> pinned_;      // pages holding a vtable
};

bool empty(const PartPlan& plan) {
  return plan.nodes == 0 && plan.edges == 0;
}

}  // namespace

std::string part_file_name(std::size_t index) {
  return index == 0 ? "graph.fb" : "graph." + std::to_string(index) + ".fb";
}

std::optional<std::size_t> part_index_of(const std::string& name) {
  constexpr std::string_view prefix = "graph.", suffix = ".fb";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  std::size_t index = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

std::vector<PartPlan> plan_parts(const Graph& graph, const GraphLimits& limits) {
  const std::vector<NodeData>& nodes = graph.nodes();
  const std::vector<Edge>& edges = graph.edges();
  PartPlan whole;
  whole.node_end = nodes.size();
  whole.edge_end = edges.size();
  whole.nodes = graph.live_nodes();
  whole.edges = graph.live_edges();
  whole.bound = packed_size_bound(graph) + kFileSlack;
  if (whole.bound < limits.single) return {whole};

  // Only live nodes and edges count, and every part takes on where the one
  // before ended (removed slots and tombstones in between are stepped over
  // when packing); a part's first node is numbered by the live nodes before
  // it (the files' numbering).
  std::vector<PartPlan> parts;
  PartPlan part;
  part.bound = kFileSlack;
  std::size_t numbered = 0;  // live nodes planned so far
  auto room_for = [&](std::size_t bound) {
    if (part.bound + bound <= limits.part || empty(part)) return;
    parts.push_back(part);
    PartPlan next;
    next.node_begin = next.node_end = part.node_end;
    next.edge_begin = next.edge_end = part.edge_end;
    next.first_node = numbered;
    next.bound = kFileSlack;
    part = next;
  };
  for (std::size_t v = 0; v < nodes.size(); ++v) {
    if (graph.is_removed(static_cast<NodeIndex>(v))) continue;
    const std::size_t bound = node_bound(nodes[v]);
    room_for(bound);
    part.node_end = v + 1;
    ++part.nodes;
    part.bound += bound;
    ++numbered;
    if (part.bound >= FLATBUFFERS_MAX_BUFFER_SIZE)
      fail(ErrorKind::limit,
           "snapshot: node '" + nodes[v].id.str() + "' is too large for a snapshot file");
  }
  part.node_end = nodes.size();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].source == INVALID_NODE) continue;
    const std::size_t bound = edge_bound(edges[i]);
    room_for(bound);
    part.edge_end = i + 1;
    ++part.edges;
    part.bound += bound;
  }
  part.edge_end = edges.size();
  parts.push_back(part);
  return parts;
}

static_assert(GraphLimits{}.single == FLATBUFFERS_MAX_BUFFER_SIZE,
              "a graph is one file as long as FlatBuffers' offsets reach");

GraphLimits GraphLimits::small(std::size_t part_bytes) {
  GraphLimits limits;
  if (part_bytes != 0) {
    limits.single = limits.part = part_bytes;
    limits.stream_above = 0;
  }
  return limits;
}

GraphFile::GraphFile(const Graph& graph, const DenseNumbering& dense, const PartPlan& plan,
                     std::optional<PartPlace> place, std::size_t stream_above)
    : graph_(&graph), dense_(&dense), plan_(plan), place_(place), stream_above_(stream_above) {}

GraphFile::~GraphFile() = default;
GraphFile::GraphFile(GraphFile&&) noexcept = default;

std::size_t GraphFile::measure() {
  const PartPlace* place = place_ ? &*place_ : nullptr;
  if (plan_.bound < stream_above_) {
    packed_ = std::make_unique<GraphBuilder>(plan_.bound);
    pack_graph_part(*graph_, *dense_, plan_, place, *packed_);
    size_ = packed_->GetSize();
    return size_;
  }
  Window window(-1, 0, {});
  GraphBuilder builder(plan_.bound, &window, true);
  pack_graph_part(
      *graph_, *dense_, plan_, place, builder,
      [&window](GraphBuilder& b, flatbuffers::uoffset_t table) { window.table_done(b, table); });
  size_ = builder.GetSize();
  return size_;
}

void GraphFile::write(const fs::path& path) {
  if (packed_) {
    io::write_bytes(path, packed_->GetBufferPointer(), size_);
    packed_.reset();
    return;
  }
  const int fd = io::env().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw io::FileError("snapshot: cannot open for write: " + path.string(), errno);
  try {
    Window window(fd, size_, path);
    GraphBuilder builder(plan_.bound, &window, false);
    const PartPlace* place = place_ ? &*place_ : nullptr;
    pack_graph_part(
        *graph_, *dense_, plan_, place, builder,
        [&window](GraphBuilder& b, flatbuffers::uoffset_t table) { window.table_done(b, table); });
    window.finish(builder);
  } catch (...) {
    io::env().close(fd);
    throw;
  }
  int error = io::env().fsync(fd) != 0 ? errno : 0;
  if (io::env().close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw io::FileError("snapshot: write failed: " + path.string(), error);
}

}  // namespace ostrel::snapshot
