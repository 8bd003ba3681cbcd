# A budget the DXE image does not fit in: the budget check must fail on it.
set(IMAGE_BUDGET_BoardConfigDxe.efi 4096)
