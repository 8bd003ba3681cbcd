# Budgets no image of this project fits in: the budget check must fail on them.
set(IMAGE_BUDGET_BoardConfigDxe.efi 4096)
set(IMAGE_BUDGET_BoardConfigPei.te 1920)
