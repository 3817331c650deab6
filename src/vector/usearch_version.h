// The one USearch release this layer is written against. The file layout
// (index_file_layout.h) writes and checks the bytes of a 2.16.5 dense index,
// and the graph part of the file is the stream format of that release's
// `index_gt`; another release must fail to build here rather than write or
// accept files of another shape.
#pragma once

#include <usearch/index.hpp>

#if USEARCH_VERSION_MAJOR != 2 || USEARCH_VERSION_MINOR != 16 || USEARCH_VERSION_PATCH != 5
#error "src/vector is written against USearch 2.16.5 (run scripts/fetch_usearch.sh)"
#endif
