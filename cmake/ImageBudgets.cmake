# Flash budgets of the images that ship: the most bytes each image file may
# take, debug directory entry (CodeView record and PDB name) included. One
# variable IMAGE_BUDGET_<image file name> per image.
#
# The build prints each image's size against its budget with a table of where
# the bytes go (cmake/ImageSizeReport.cmake), and the image_budgets test fails
# when an image outgrows its budget. Both read this file.
set(IMAGE_BUDGET_BoardConfigDxe.efi 14336)
set(IMAGE_BUDGET_BoardConfigPei.te 1920)
