{ n += gsub(/a/, "A"); print }
