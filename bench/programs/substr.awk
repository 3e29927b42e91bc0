{ print substr($0, 10, 10) }
