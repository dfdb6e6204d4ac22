#include "server/pkg/base/log.h"
