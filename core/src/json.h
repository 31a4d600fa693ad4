#pragma once

// The JSON layer in one include: the value tree and the typed reading of its members
// (json_value.h), the readers from text, tree and record by record (json_reader.h), and the
// writers (json_writer.h).
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
