/*
 * Defines the record's special members in one place, so that the files including the header don't
 * each generate them inline.
 */
#include "components/update_client/crx_update_item.h"

namespace update_client {

CrxUpdateItem::CrxUpdateItem() = default;
CrxUpdateItem::CrxUpdateItem(const CrxUpdateItem&) = default;
CrxUpdateItem::CrxUpdateItem(CrxUpdateItem&&) noexcept = default;
CrxUpdateItem& CrxUpdateItem::operator=(const CrxUpdateItem&) = default;
CrxUpdateItem& CrxUpdateItem::operator=(CrxUpdateItem&&) noexcept = default;
CrxUpdateItem::~CrxUpdateItem() = default;

}  // namespace update_client
