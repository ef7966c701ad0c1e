/*
 * Files the reader must refuse, one table for every suite: the public
 * interface's tests take the files, the internal interface's tests the
 * status as well, and the Python tests (through hix_testkit) the reason's
 * name.  Rows with two faults each come last: the first in the order
 * reader_open checks them must be the one reported.  Free of GoogleTest.
 */
#ifndef HIX_REFUSAL_CASES_H
#define HIX_REFUSAL_CASES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reader/reader.h"

namespace refusal_cases {

struct refusal {
    const char *name;
    reader_status why;
    std::vector<uint8_t> (*make)();
};

extern const refusal refusals[];
extern const size_t refusal_count;

/* A status's name as the Python package's Error.reason gives it: "not_a_movie", ... */
const char *reason_name(reader_status status);

} // namespace refusal_cases

#endif
