#include "server/pkg/base/gotext.h"
