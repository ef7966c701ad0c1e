/*
 * The public header compiles as C11, and each function has exactly the
 * stated type: a changed parameter, result or qualifier fails the build.
 * (Assigning to a function pointer would only warn.)
 */
#include "hix.h"

typedef int info_type(const char *, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *,
                      int32_t *, int32_t *, int32_t *, int32_t *, int32_t *);
typedef hix_movie *open_type(const char *);
typedef int read_type(hix_movie *, uint8_t *, uint8_t *);
typedef int seek_type(hix_movie *, int32_t);
typedef void close_type(hix_movie *);

/* A function names its own pointer type here; _Generic matches only a compatible type. */
#define HIX_HAS_TYPE(function, type) _Generic((function), type * : 1, default : 0)

_Static_assert(HIX_HAS_TYPE(hix_info, info_type), "hix_info has the stated type");
_Static_assert(HIX_HAS_TYPE(hix_open, open_type), "hix_open has the stated type");
_Static_assert(HIX_HAS_TYPE(hix_read, read_type), "hix_read has the stated type");
_Static_assert(HIX_HAS_TYPE(hix_seek, seek_type), "hix_seek has the stated type");
_Static_assert(HIX_HAS_TYPE(hix_close, close_type), "hix_close has the stated type");
