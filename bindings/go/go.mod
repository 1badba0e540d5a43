module tickmint

go 1.19
