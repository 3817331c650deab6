// Part of the reference layer of the differential test (see vector_index.h).
// The one USearch release this layer is written against. usearch_access.h,
// usearch_guard.h, usearch_readers.h and the file check reach into the
// library's private members and byte layout as they are in 2.16.5; another
// release must fail to build here rather than misbehave at run time.
#pragma once

#include <usearch/index.hpp>

#if USEARCH_VERSION_MAJOR != 2 || USEARCH_VERSION_MINOR != 16 || USEARCH_VERSION_PATCH != 5
#error "src/vector is written against USearch 2.16.5 (run scripts/fetch_usearch.sh)"
#endif
