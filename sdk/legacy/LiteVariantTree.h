#pragma once

// Conversions between lite variants and variant trees. The writer's
// Set(const CQoVariant&, name) and the reader's GetCurrentValue(CQoVariant&)
// and Get(name, CQoVariant&) are declared with their classes, which only
// name CQoVariant; they are defined in LiteVariantTree.cpp, so that the
// lite-variant core itself does not depend on the variant library. Include
// this header to use them.
//
// A struct (a list whose runtype is a registered schema, not the plain
// "CQoListVariant") is stored as a level whose first child is the text item
// "__m_runType" holding the runtype name; a plain list is a level without
// it (LiteVariant::kRunTypeName). Readers take a level's runtype only from
// such a first child.

#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoVariant.h"
