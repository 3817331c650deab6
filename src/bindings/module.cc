// The _ostrel extension module: the docstring, the version, the integer
// constants, NodeData (node_data_class.cc) and Store (store_class.cc). The bindings convert
// and register; the store's own policy for threads lives in the core
// (store/shared_store.h), and all other behaviour there too.
#include "convert.h"
#include "graph/node_data.h"

#ifndef OSTREL_VERSION
#error "OSTREL_VERSION (the project's version) must be defined by the build"
#endif

namespace {

namespace nb = nanobind;

void register_constants(nb::module_& m) {
  const std::pair<const char*, int> constants[] = {
      {"NODE_TYPE_CUE", 0},
      {"NODE_TYPE_TAG", 1},
      {"NODE_TYPE_CONTENT", 2},
      {"NODE_STATUS_ACTIVE", 0},
      {"NODE_STATUS_DELETED", 1},
      {"EDGE_TYPE_CUE_OF", 0},
      {"EDGE_TYPE_TAGGED_WITH", 1},
      {"EDGE_TYPE_PART_OF_TOPIC", 2},
      {"EDGE_TYPE_REDIRECTS_TO", 3},
      {"CUE_TYPE_SYMBOL", 0},
      {"CUE_TYPE_CONCEPT", 1},
      {"CUE_TYPE_ERROR_MESSAGE", 2},
      {"TAG_CATEGORY_MODULE_PATH", 0},
      {"TAG_CATEGORY_ARCH_LAYER", 1},
      {"TAG_CATEGORY_PATTERN_TYPE", 2},
      {"TAG_CATEGORY_LANG_CONSTRUCT", 3},
      {"TAG_CATEGORY_LANGUAGE", 4},
      {"CONTENT_KIND_FUNCTION", 0},
      {"CONTENT_KIND_CLASS", 1},
      {"CONTENT_KIND_MODULE", 2},
      {"CONTENT_KIND_COMMIT", 3},
      {"CONTENT_KIND_TEST", 4},
      {"MEMORY_LAYER_EPISODIC", 0},
      {"MEMORY_LAYER_SEMANTIC", 1},
      {"MEMORY_LAYER_TOPIC", 2},
      {"DIRECTION_OUTGOING", 0},
      {"DIRECTION_INCOMING", 1},
  };
  for (const auto& [name, value] : constants) m.attr(name) = value;
  m.attr("INVALID_NODE") = nb::int_(static_cast<std::uint32_t>(ostrel::INVALID_NODE));
}

}  // namespace

NB_MODULE(_ostrel, m) {
  m.doc() = "libostrel Python bindings \u2014 implementation detail of NativeGraphStore.";
  register_constants(m);
  ostrel::bindings::register_node_data(m);
  ostrel::bindings::register_store(m);
  ostrel::bindings::register_errors(m);
  m.attr("__version__") = OSTREL_VERSION;
  // The public names, in the order they were set (what `import *` and the
  // API reference take).
  nb::list names;
  for (nb::handle name : m.attr("__dict__"))
    if (nb::str(name).c_str()[0] != '_') names.append(name);
  m.attr("__all__") = names;
}
