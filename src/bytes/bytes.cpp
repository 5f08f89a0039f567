#include "bytes/bytes.h"
