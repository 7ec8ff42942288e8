#pragma once

// CQoStringW is one instance of the legacy string template.
#include "CQoString.h"
