#include "ZYProtocol.h"
