#include "server/pkg/base/json.h"
