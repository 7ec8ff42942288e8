#pragma once

// CQoStringA is one instance of the legacy string template.
#include "CQoString.h"
