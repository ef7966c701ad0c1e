/* The public header compiles as C, and its declarations have the stated types. */
#include "hix.h"

#include <stddef.h>

typedef hix_movie *(*open_fn)(const char *);
typedef int (*info_fn)(const char *, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *,
                       int32_t *, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *,
                       int32_t *);
typedef int (*read_fn)(hix_movie *, uint8_t *, uint8_t *);
typedef int (*seek_fn)(hix_movie *, int32_t);
typedef void (*close_fn)(hix_movie *);

int hix_c_header_compiles(void);

int hix_c_header_compiles(void)
{
    open_fn o = hix_open;
    info_fn i = hix_info;
    read_fn r = hix_read;
    seek_fn s = hix_seek;
    close_fn c = hix_close;
    return o != NULL && i != NULL && r != NULL && s != NULL && c != NULL;
}
